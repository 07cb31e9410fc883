/*
 * Keeps templates in a hash map from name to a vector of versions, which insert() holds sorted and
 * free of duplicates so that latest() can simply take the last element. Both loaders feed the
 * parsed templates through insert(), so a later entry with the same name and version replaces an
 * earlier one. Saving walks the sorted names, because the map's own order is unspecified.
 */
#include "prompts/registry.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "prompts/error.h"
#include "prompts/io_text.h"
#include "prompts/prompt_file.h"

namespace ploven::prompts {

// Changes the name's vector in place, so pointers and references obtained earlier from latest()
// for that name must not be used afterwards.
void PromptRegistry::insert(PromptTemplate prompt) {
  auto& versions = templates_[prompt.name];
  std::erase_if(versions, [&](const PromptTemplate& stored) { return stored.version == prompt.version; });
  versions.push_back(std::move(prompt));
  std::stable_sort(versions.begin(), versions.end(),
                   [](const PromptTemplate& a, const PromptTemplate& b) { return a.version < b.version; });
}

const PromptTemplate* PromptRegistry::latest(std::string_view name) const {
  const auto found = templates_.find(std::string(name));
  // back() needs a non-empty vector: insert(), which creates the entries, always leaves at least
  // the new template in it.
  return found == templates_.end() ? nullptr : &found->second.back();
}

const PromptTemplate& PromptRegistry::latest_or_throw(std::string_view name) const {
  const PromptTemplate* prompt = latest(name);
  if (prompt == nullptr) throw PromptError::not_found(std::string(name));
  return *prompt;
}

std::vector<std::string> PromptRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(templates_.size());
  for (const auto& [name, versions] : templates_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

PromptRegistry PromptRegistry::from_file(const std::filesystem::path& path) {
  PromptRegistry registry;
  for (PromptTemplate& prompt : read_prompt_file(path).prompts) registry.insert(std::move(prompt));
  return registry;
}

PromptRegistry PromptRegistry::from_dir(const std::filesystem::path& directory) {
  check_path(directory);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(directory.c_str()), &closedir);
  if (!listing) throw PromptError::io(os_error_text(errno));
  PromptRegistry registry;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because reading a prompt file may have set it.
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) throw PromptError::io(os_error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path path = directory / name;
    if (!prompt_format(path)) continue;
    for (PromptTemplate& prompt : read_prompt_file(path).prompts) registry.insert(std::move(prompt));
  }
  return registry;
}

void PromptRegistry::to_file(const std::filesystem::path& path) const {
  PromptFile file;
  for (const std::string& name : names()) {
    const auto& versions = templates_.at(name);
    file.prompts.insert(file.prompts.end(), versions.begin(), versions.end());
  }
  write_prompt_file(path, file);
}

}  // namespace ploven::prompts
