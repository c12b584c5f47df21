/*
 * Tests the dotenv reader in two layers: parseDotEnv turns a text into its ordered entries or
 * nothing at all, and loadDotEnv reads a file and sets process environment variables from it. The
 * parse cases fix the accepted syntax, the malformed list shows that one bad line rejects the
 * whole text, and the file tests check through getenv that a failed load leaves the environment as
 * it was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/dotenv_parse.h"
#include "test_namespace.h"
#include "torvexauth/dotenv.h"

namespace torvexauth::test {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    DotEnvEntries expected;
};

class DotEnvParseTest : public testing::TestWithParam<ParseCase> {};

// parseDotEnv gives nullopt for a malformed text, so every case here must parse.
TEST_P(DotEnvParseTest, Entries) {
    const auto got = parseDotEnv(GetParam().text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, DotEnvParseTest,
    testing::Values(
        ParseCase{"Plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        ParseCase{"Export", "export TORVEX_BROWSER=none\n", {{"TORVEX_BROWSER", "none"}}},
        ParseCase{"CommentsAndBlankLines",
                  "# a comment\n\n  # indented\nA=1 # trailing\nB=x#y\n",
                  {{"A", "1"}, {"B", "x#y"}}},
        ParseCase{"SpacesAroundEquals", "A = 1  \n", {{"A", "1"}}},
        ParseCase{"EmptyValue", "A=\n", {{"A", ""}}},
        ParseCase{"SingleQuotesLiteral", "A='a\\nb # c'\n", {{"A", "a\\nb # c"}}},
        ParseCase{"DoubleQuotesEscapes",
                  "A=\"x\\ny\\t\\\"q\\\" \\\\ \\$\"\n",
                  {{"A", "x\ny\t\"q\" \\ \\$"}}},
        ParseCase{"QuotedValueThenComment", "A=\"v\" # note\n", {{"A", "v"}}},
        ParseCase{"QuotedValueOverLines", "A=\"one\ntwo\"\nB=3", {{"A", "one\ntwo"}, {"B", "3"}}},
        ParseCase{"CrLfLines", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"LaterEntryRepeated", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
        ParseCase{"EmptyFile", "", {}}),
    [](const auto& info) { return info.param.name; });

TEST(DotEnvParseTest, MalformedFileGivesNothing) {
    const char* malformed[] = {
        "A=1\nnot an entry\n",
        "A=\"unterminated\n",
        "A='x' trailing\n",
        "1A=x\n",
        "=x\n",
        "export\n",
        "A=1\nB\n",
        "A-B=1\n",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseDotEnv(text).has_value());
    }
    // A NUL byte inside a value also rejects the text; the explicit length 5 keeps the bytes after
    // it in the view.
    EXPECT_FALSE(parseDotEnv(std::string_view("A=x\0y", 5)).has_value());
}

class DotEnvFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own directory named from the process id and test name, so concurrent
        // runs don't share files; TearDown removes it.
        dir_ = std::filesystem::temp_directory_path() /
               ("dotenv-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ::setenv("DOTENV_TEST_KEPT", "old", 1);
        ::unsetenv("DOTENV_TEST_NEW");
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        ::unsetenv("DOTENV_TEST_KEPT");
        ::unsetenv("DOTENV_TEST_NEW");
    }
    std::string write(const std::string& text) {
        const auto path = dir_ / ".env";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // Returns "<unset>" for an absent variable so it can't be confused with an empty value.
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }
    std::filesystem::path dir_;
};

TEST_F(DotEnvFileTest, EntriesReplaceVariables) {
    // Entries overwrite a variable that already exists, as DOTENV_TEST_KEPT shows.
    EXPECT_TRUE(loadDotEnv(write("DOTENV_TEST_KEPT=new\nexport DOTENV_TEST_NEW='x y'\n")));
    EXPECT_EQ(env("DOTENV_TEST_KEPT"), "new");
    EXPECT_EQ(env("DOTENV_TEST_NEW"), "x y");
}

TEST_F(DotEnvFileTest, OneBadLineChangesNothing) {
    // The load is all or nothing: the two good lines before the broken one change no variable.
    EXPECT_FALSE(loadDotEnv(write("DOTENV_TEST_NEW=1\nDOTENV_TEST_KEPT=2\nbroken line\n")));
    EXPECT_EQ(env("DOTENV_TEST_KEPT"), "old");
    EXPECT_EQ(env("DOTENV_TEST_NEW"), "<unset>");
}

TEST_F(DotEnvFileTest, MissingFileChangesNothing) {
    EXPECT_FALSE(loadDotEnv((dir_ / "absent.env").string()));
    EXPECT_EQ(env("DOTENV_TEST_KEPT"), "old");
}

// Reading it used to throw out of the library and abort the driver.
TEST_F(DotEnvFileTest, DirectoryInPlaceOfTheFileChangesNothing) {
    const auto folder = dir_ / "folder.env";
    std::filesystem::create_directories(folder);
    EXPECT_FALSE(loadDotEnv(folder.string()));
    EXPECT_EQ(env("DOTENV_TEST_KEPT"), "old");
}

// The file is read in pieces; an entry across a piece's edge and the last
// one must both arrive whole.
TEST_F(DotEnvFileTest, LongFileIsReadToTheEnd) {
    // Long comment lines put the 5000-byte entry deep in the file, and the last entry has no final
    // newline.
    const std::string filler = "# " + std::string(9000, 'x') + "\n";
    const std::string wide(5000, 'w');
    EXPECT_TRUE(loadDotEnv(
        write(filler + "DOTENV_TEST_KEPT=" + wide + "\n" + filler + "DOTENV_TEST_NEW=last")));
    EXPECT_EQ(env("DOTENV_TEST_KEPT"), wide);
    EXPECT_EQ(env("DOTENV_TEST_NEW"), "last");
}

}  // namespace
}  // namespace torvexauth::test
