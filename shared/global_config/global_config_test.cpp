#include "shared/global_config/global_config.h"

#include <gtest/gtest.h>

namespace global_config {
namespace {
TEST(GlobalConfigSmoke, EmptyObject) {
  auto c = parse_global_config_text("{}");
  ASSERT_TRUE(c) << c.error().text();
  auto w = write_global_config(*c);
  ASSERT_TRUE(w);
  std::puts(w->c_str());
  auto d = write_global_config(default_global_config([](GitUser::Source) { return std::nullopt; }));
  std::puts(d->c_str());
}
}  // namespace
}  // namespace global_config
