/*
 * Tests for the file helpers, each run in a TempTree scratch directory. read_sysfs_attr trims and
 * validates text, read_file reads with a size bound, write_file replaces content,
 * read_sysfs_hex_u16 parses kernel hex values, and list_dir lists entries. I/O failures render as
 * "io error: <message> (os error N) (<path>)". Content problems render as "parse error: …" with
 * the path.
 */
#include "sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "temp_tree.hpp"

using namespace smi;

TEST(ReadSysfsAttr, TrimsTheContent) {
    TempTree tree;
    tree.write("a", "  42\n");
    // Only the ends are trimmed; the space inside "4 2" stays.
    tree.write("inner", "\t4 2 \r\n");
    EXPECT_EQ(read_sysfs_attr(tree.path("a")), "42");
    EXPECT_EQ(read_sysfs_attr(tree.path("inner")), "4 2");
}

// 10000 bytes is more than one page, and the whole content must come back without its trailing
// newline.
TEST(ReadSysfsAttr, ReadsFilesLargerThanOnePage) {
    TempTree tree;
    const std::string big(10000, 'x');
    tree.write("big", big + "\n");
    EXPECT_EQ(read_sysfs_attr(tree.path("big")), big);
}

TEST(ReadSysfsAttr, ReportsEachFailure) {
    TempTree tree;
    tree.write("newline", "\n");
    tree.write("empty", "");
    tree.write("binary", std::string("\x00\x01\xff\xfe", 4));
    tree.mkdir("dir");
    tree.symlink("gone", "dangling");
    struct Case { const char* name; std::string text; };
    // A lone newline trims to empty and is reported the same way as an empty file. Invalid UTF-8
    // counts as an io error, not a parse error. A dangling symlink is followed and fails like a
    // missing file, with errno 2.
    const Case cases[] = {
        {"newline", "parse error: empty attribute: " + tree.path("newline")},
        {"empty", "parse error: empty attribute: " + tree.path("empty")},
        {"binary", "io error: stream did not contain valid UTF-8 (" + tree.path("binary") + ")"},
        {"dir", "io error: Is a directory (os error 21) (" + tree.path("dir") + ")"},
        {"missing", "io error: No such file or directory (os error 2) (" + tree.path("missing") + ")"},
        {"dangling", "io error: No such file or directory (os error 2) (" + tree.path("dangling") + ")"},
    };
    for (const auto& c : cases) {
        auto text = read_sysfs_attr(tree.path(c.name));
        ASSERT_FALSE(text) << c.name;
        EXPECT_EQ(to_string(text.error()), c.text);
    }
}

// What stands at an attribute path is not always a file: none of these may
// block or read without end.
TEST(ReadFile, NeverBlocksAndStopsAtTheBound) {
    TempTree tree;
    ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
    tree.symlink("/dev/zero", "endless");
    tree.write("largest", std::string(MAX_FILE_SIZE, 'x'));
    tree.write("too-large", std::string(MAX_FILE_SIZE + 1, 'x'));
    // The FIFO has no writer, so reading it yields nothing and is reported as an empty attribute
    // rather than waiting.
    EXPECT_EQ(to_string(read_sysfs_attr(tree.path("fifo")).error()),
              "parse error: empty attribute: " + tree.path("fifo"));
    EXPECT_EQ(read_file(tree.path("largest"))->size(), MAX_FILE_SIZE);
    // Exactly MAX_FILE_SIZE bytes is still read in full. One byte more, or the endless /dev/zero
    // reached through a symlink, fails with errno 27, "File too large".
    for (const char* name : {"endless", "too-large"})
        EXPECT_EQ(to_string(read_file(tree.path(name)).error()),
                  "io error: File too large (os error 27) (" + tree.path(name) + ")");
}

TEST(WriteFile, FailsAtOnceOnAFifoWithoutReaderAndWaitsForOneThatReads) {
    TempTree tree;
    const auto fifo = tree.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // errno 6 is what a non-blocking open for writing gives when a FIFO has no reader, so the call
    // fails at once instead of waiting.
    EXPECT_EQ(to_string(write_file(fifo, "x").error()),
              "io error: No such device or address (os error 6) (" + fifo + ")");

    // The test opens its reader non-blocking so that it does not wait for a writer itself. Once
    // the reader exists, write_file succeeds.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(write_file(fifo, "performance\n"));
    // The buffer is zero-filled and larger than the 12 bytes of "performance\n", so what is read
    // stays NUL-terminated for EXPECT_STREQ.
    char got[32] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 12);
    EXPECT_STREQ(got, "performance\n");
    ::close(reader);
}

TEST(ReadSysfsHexU16, AcceptsTheKernelsHexFormsOnly) {
    struct Case { std::string_view content; std::optional<std::uint16_t> value; };
    // An optional 0x or 0X prefix and surrounding whitespace are accepted, and a plus may follow
    // the prefix ("0x+5"). A minus, a bare prefix, and space inside are rejected. "12345" fails
    // because 0x12345 is above 0xffff. Failures, including a missing file, give std::nullopt
    // rather than an error.
    const Case cases[] = {
        {"0x0002\n", 2},    {"0X00A1", 0xa1},    {"ffff", 0xffff}, {"+2", 2},
        {"00000001", 1},    {" 0x1e3a \n", 0x1e3a}, {"0", 0},      {"0x+5", 5},
        {"0x", std::nullopt},    {"x", std::nullopt},     {"-1", std::nullopt},   {"12345", std::nullopt},
        {"0x10000", std::nullopt}, {"0x1g", std::nullopt}, {"", std::nullopt},    {"0x 1", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    TempTree tree;
    for (const auto& c : cases) {
        tree.write("attr", c.content);
        EXPECT_EQ(read_sysfs_hex_u16(tree.path("attr")), c.value) << testing::PrintToString(c.content);
    }
    EXPECT_EQ(read_sysfs_hex_u16(tree.path("missing")), std::nullopt);
}

TEST(ListDir, GivesEachEntrysOwnType) {
    TempTree tree;
    tree.write("file", "");
    tree.mkdir("dir");
    tree.symlink("dir", "link");
    auto entries = list_dir(tree.path());
    ASSERT_TRUE(entries);
    // list_dir gives no order, so the entries are sorted by name: "dir", "file", "link".
    std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, "dir");
    EXPECT_EQ((*entries)[0].type, DT_DIR);
    EXPECT_EQ((*entries)[1].type, DT_REG);
    EXPECT_EQ((*entries)[2].type, DT_LNK);  // not followed

    auto missing = list_dir(tree.path("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()),
              "io error: No such file or directory (os error 2) (" + tree.path("missing") + ")");
}

TEST(ListDir, ListsLargeDirectoriesWhole) {
    TempTree tree;
    // 2000 long-named entries check that none is lost, however many reads the listing takes.
    for (int i = 0; i < 2000; ++i) tree.write("entry-with-a-long-name-" + std::to_string(i), "");
    EXPECT_EQ(list_dir(tree.path())->size(), 2000u);
}

TEST(WriteFile, ReplacesTheContentAndReportsThePath) {
    TempTree tree;
    tree.write("probe", "old content\n");
    // The old, longer content is replaced, not appended to. read_file then returns the new text
    // untrimmed, with its newline.
    ASSERT_TRUE(write_file(tree.path("probe"), "0000:51:00.0\n"));
    EXPECT_EQ(read_file(tree.path("probe")), "0000:51:00.0\n");
    // Missing parent directories are not created; the write fails with errno 2 and the full path.
    auto error = write_file(tree.path("no/such/file"), "x");
    ASSERT_FALSE(error);
    EXPECT_EQ(to_string(error.error()),
              "io error: No such file or directory (os error 2) (" + tree.path("no/such/file") + ")");
}
