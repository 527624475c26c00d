// A connection that libwebsockets could not make is said in words: version
// 4.3 gives the errno's number ("conn fail: 111"), 4.1 words of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "outputs/linkerror.h"

namespace {

TEST(ConnectionErrorText, TheErrnoNumberBecomesItsText) {
    const struct {
        std::string library, said;
    } cases[] = {
        {"conn fail: 111", strerror(ECONNREFUSED)},
        {"conn fail: 113", strerror(EHOSTUNREACH)},
        {"getsockopt check: conn fail: errno 110", strerror(ETIMEDOUT)},
        // the library's own words, and what does not parse, stay as they are
        {"Unable to connect", "Unable to connect"},
        {"Timed out waiting server reply", "Timed out waiting server reply"},
        {"conn fail: ", "conn fail: "},
        {"conn fail: 111x", "conn fail: 111x"},
        {"conn fail: 0", "conn fail: 0"},
    };
    for (const auto &c : cases) EXPECT_EQ(connectionErrorText(c.library.c_str()), c.said) << c.library;
}

}  // namespace
