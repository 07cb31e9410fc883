# The BPE rank tables, special tokens, pre-tokenizer patterns and model names of the token counter, made at
# build time from the tiktoken package that scripts/install-deps unpacks (npm pack, no scripts run), and the
# character classes of the pre-tokenizers (the hand-written scanners' table and the patterns' explicit
# ranges), made from the Unicode 16.0 class tables of platform/regex: the reference counter's Unicode version.
enable_language(ASM)

# PLOVEN_NPM_CACHE and the Unicode data package are set by platform/regex.
set(tiktoken_dir "${PLOVEN_NPM_CACHE}/tiktoken-1.0.22")
if(NOT EXISTS "${tiktoken_dir}/model_to_encoding.json")
  message(FATAL_ERROR "The tiktoken package is missing from ${PLOVEN_NPM_CACHE}: run scripts/install-deps")
endif()
set(unicode_data_dir "${PLOVEN_UNICODE_DATA_DIR}")

add_executable(make_token_tables ${CMAKE_CURRENT_SOURCE_DIR}/tokens/gen/make_token_tables.cpp)
target_include_directories(make_token_tables PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(make_token_tables PRIVATE ploven_codec ploven_regex)

set(token_tables_dir "${CMAKE_CURRENT_BINARY_DIR}/token_tables")
set(token_encoders gpt2 r50k_base p50k_base p50k_edit cl100k_base o200k_base)
set(token_inputs "${tiktoken_dir}/model_to_encoding.json")
foreach(encoder IN LISTS token_encoders)
  list(APPEND token_inputs "${tiktoken_dir}/encoders/${encoder}.json")
endforeach()
add_custom_command(
  OUTPUT "${token_tables_dir}/token_tables.S" "${token_tables_dir}/token_tables.cpp"
  COMMAND make_token_tables "${tiktoken_dir}" "${token_tables_dir}"
  DEPENDS make_token_tables ${token_inputs}
  COMMENT "Generating the BPE token tables"
  VERBATIM)
set_source_files_properties("${token_tables_dir}/token_tables.S" PROPERTIES
  OBJECT_DEPENDS "${token_tables_dir}/token_tables.cpp")
set(PLOVEN_TOKEN_TABLE_SOURCES "${token_tables_dir}/token_tables.S" "${token_tables_dir}/token_tables.cpp")
