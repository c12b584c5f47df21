// A file read whole with plain system calls, and the errors that name the
// step that failed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/whole_file.h"
#include "test_env.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

TEST(WholeFileTest, ReadsEveryByteOrNamesTheFailedStep) {
    TempDir dir;
    // Longer than one read, with bytes a text reader could stop at.
    std::string large(10000, 'x');
    large[0] = '\0';
    large[4096] = '\x1a';
    large.back() = '\n';
    {
        std::ofstream(dir / "large", std::ios::binary) << large;
        std::ofstream(dir / "empty", std::ios::binary);
    }
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    const struct {
        const char* name;
        std::string path;
        std::string text = {};
        std::string error = {};  // the start of the error's text; empty for none
    } cases[] = {
        {.name = "larger than one read", .path = dir / "large", .text = large},
        {.name = "empty", .path = dir / "empty"},
        {.name = "missing", .path = dir / "missing", .error = "open " + (dir / "missing")},
        {.name = "a folder", .path = dir / "folder", .error = "read " + (dir / "folder")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::string> got = readWholeFile(c.path);
        EXPECT_EQ(got.value, c.text);
        if (c.error.empty()) {
            EXPECT_FALSE(got.err) << got.err.text();
        } else {
            ASSERT_TRUE(got.err);
            EXPECT_TRUE(got.err.text().starts_with(c.error)) << got.err.text();
        }
    }
}

}  // namespace
}  // namespace torvexauth::test
