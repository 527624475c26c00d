// The option table against the manual page: every option the station takes
// is documented there, and every option documented there is taken.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "program/optiontable.h"

namespace {

// The options of the manual's OPTIONS section: the words "\-x" and
// "\-\-name" on the line after each .TP.
std::set<std::string> documentedOptions() {
    std::ifstream manual(KESTREL_MANUAL);
    EXPECT_TRUE(manual.good()) << KESTREL_MANUAL;
    const std::regex option(R"((?:^|[\s"])\\-(\\-[a-z0-9_]+|[a-zA-Z])(?![a-zA-Z0-9_]))");
    std::set<std::string> found;
    std::string line;
    bool inOptions = false;
    bool afterTag = false;
    while (std::getline(manual, line)) {
        if (line.rfind(".SH", 0) == 0) inOptions = line == ".SH OPTIONS";
        if (inOptions && afterTag) {
            for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m) {
                std::string name = (*m)[1];
                if (name.rfind("\\-", 0) == 0) name = "-" + name.substr(2);
                found.insert("-" + name);
            }
        }
        afterTag = line == ".TP";
    }
    return found;
}

TEST(OptionTable, EveryOptionIsInTheManualAndNoOther) {
    std::set<std::string> taken;
    for (size_t i = 0; i < optionCount; i++) {
        // each name and letter once
        if (optionRows[i].name != nullptr) {
            EXPECT_TRUE(taken.insert(std::string("--") + optionRows[i].name).second) << optionRows[i].name;
        }
        if (optionRows[i].letter != 0) {
            EXPECT_TRUE(taken.insert(std::string("-") + optionRows[i].letter).second) << optionRows[i].letter;
        }
    }
    const std::set<std::string> documented = documentedOptions();
    for (const std::string &name : taken) EXPECT_TRUE(documented.count(name)) << name << " is not in the manual";
    for (const std::string &name : documented) EXPECT_TRUE(taken.count(name)) << name << " is not an option";
    EXPECT_GE(documented.size(), 50u);
}

}  // namespace
