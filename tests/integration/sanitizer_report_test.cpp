// The controller's console is read for sanitizer reports: UBSan, in GCC's
// combined ASan+UBSan build, prints to standard error and not to its log file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manless_process.h"

namespace manless::testing {
namespace {

struct ConsoleCase {
  const char* name;
  std::vector<std::string> lines;
  std::string report;  // expected, empty for none
};

class ConsoleReport : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleReport, FindsTheReportAndWhatFollows) {
  EXPECT_EQ(ConsoleSanitizerReport(GetParam().lines), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, ConsoleReport,
    ::testing::Values(
        ConsoleCase{"Clean", {"[CONTROL]: manless ver 1.33.0", "[GPIO   ]: inputs armed"}, ""},
        // A log line that merely talks about errors is no report.
        ConsoleCase{"ErrorWordsAlone", {"[CLOUD  ]: runtime error while fetching", "ERROR: bad answer"}, ""},
        ConsoleCase{"UndefinedBehaviour",
                    {"[CONTROL]: start", "src/controller/time_helpers.cpp:49:12: runtime error: signed integer overflow",
                     "    #0 0x55 in manless::DurationText", "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior"},
                    "src/controller/time_helpers.cpp:49:12: runtime error: signed integer overflow\n"
                    "    #0 0x55 in manless::DurationText\n"
                    "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior\n"},
        ConsoleCase{"Address",
                    {"[CONTROL]: start", "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6"},
                    "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n"},
        ConsoleCase{"Thread", {"WARNING: ThreadSanitizer: data race (pid=7)", "  Write of size 8"},
                    "WARNING: ThreadSanitizer: data race (pid=7)\n  Write of size 8\n"}),
    [](const ::testing::TestParamInfo<ConsoleCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace manless::testing
