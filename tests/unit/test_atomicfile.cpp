// Whole-file replacement: a write that fails or throws leaves the old file
// as it was and no temporary file beside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/atomicfile.h"

namespace {

std::vector<std::string> names(const std::string &dir) {
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') found.push_back(e->d_name);
    closedir(d);
    return found;
}

std::string contents(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(AtomicFile, AFailedOrThrowingWriteLeavesTheOldFileAndNoTemporary) {
    char tmpl[] = "/tmp/kestrel-atomic-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/page.html";
    ASSERT_TRUE(replaceFile(path.c_str(), [](FILE *f) { fputs("old\n", f); }));
    // a write the stream refuses: reading from a stream opened for writing
    EXPECT_FALSE(replaceFile(path.c_str(), [](FILE *f) {
        fputs("half", f);
        fgetc(f);
    }));
    EXPECT_THROW(replaceFile(path.c_str(),
                             [](FILE *f) {
                                 fputs("half", f);
                                 throw std::runtime_error("out of memory, say");
                             }),
                 std::runtime_error);
    EXPECT_EQ(contents(path), "old\n");
    EXPECT_EQ(names(dir), std::vector<std::string>{"page.html"});
    ASSERT_TRUE(replaceFile(path.c_str(), [](FILE *f) { fputs("new\n", f); }));
    EXPECT_EQ(contents(path), "new\n");
    EXPECT_EQ(names(dir), std::vector<std::string>{"page.html"});
    remove(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
