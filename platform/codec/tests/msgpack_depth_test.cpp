/*
 * Checks the depth argument of MsgpackWriter::write_json: nesting equal to the limit is written,
 * one level more throws.
 */
#include <gtest/gtest.h>

#include "platform/codec/msgpack.h"

namespace ploven::codec {
namespace {

// Wraps the integer 1 from the inside out; zero levels give the bare scalar.
Json nested_arrays(int levels) {
  Json value(1);
  for (int i = 0; i < levels; ++i) value = Json(Json::Array{std::move(value)});
  return value;
}

TEST(MsgpackWriterDepth, WritesUpToTheLimitAndRefusesBeyond) {
  MsgpackWriter writer;
  writer.write_json(nested_arrays(3), 3);
  EXPECT_EQ(std::move(writer).take(), (std::vector<std::uint8_t>{0x91, 0x91, 0x91, 0x01}));
  MsgpackWriter deeper;
  EXPECT_THROW(deeper.write_json(nested_arrays(4), 3), MsgpackError);
  MsgpackWriter scalar;
  scalar.write_json(Json("x"), 0);  // a scalar has no depth
  EXPECT_EQ(scalar.size(), 2u);
  MsgpackWriter object;
  // The object and the array inside it make two levels against a limit of one.
  EXPECT_THROW(object.write_json(Json(Json::Object{{"k", nested_arrays(1)}}), 1), MsgpackError);
}

}  // namespace
}  // namespace ploven::codec
