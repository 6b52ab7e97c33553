// A configuration made from the example: the installer's settings, and
// that an existing file is never replaced.  Runs on Linux and, cross-built,
// under Wine, where the file is put in place by the Windows call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/new_config.hpp"

namespace {

namespace fs = std::filesystem;

const char example_text[] =
    "{\r\n    \"HostIP\": \"127.0.0.1\",\r\n    \"Port\": 8080,\r\n    \"ComPort\": \"COM3\",\r\n"
    "    \"BaudRate\": 9600,\r\n    \"DataBits\": 8,\r\n    \"Parity\": \"N\",\r\n    \"StopBits\": 1,\r\n"
    "    \"ParserAlgorithm\": \"ALG3\"\r\n}\r\n";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct NewConfig : ::testing::Test {
    fs::path dir;
    fs::path example;
    fs::path target;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("weightd-new-config-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        example = dir / "config.example.txt";
        target = dir / "config.txt";
        write_file(example, example_text);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // No draft may be left beside it, whatever the outcome.
    void expect_no_draft() { EXPECT_FALSE(fs::exists(dir / "config.txt.new")); }
};

TEST_F(NewConfig, SettingsAreTypedByTheirTextAndTheLayoutIsTheExamples) {
    ASSERT_EQ(0, new_config::write(example, target,
                                   {"HostIP=0.0.0.0", "Port=9000", "ComPort=COM5", "Parity=", "ParserAlgorithm=SICS"}));
    const std::string text = read(target);
    const auto c = nlohmann::json::parse(text);
    EXPECT_EQ(c["HostIP"], "0.0.0.0");
    EXPECT_EQ(c["Port"], 9000);
    EXPECT_EQ(c["ComPort"], "COM5");
    // Left empty by the installer: the example's value.
    EXPECT_EQ(c["Parity"], "N");
    EXPECT_EQ(c["ParserAlgorithm"], "SICS");
    // Notepad's line ends, and the example's key order.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    EXPECT_LT(text.find("HostIP"), text.find("ParserAlgorithm"));
    expect_no_draft();
}

TEST_F(NewConfig, WithoutSettingsTheExampleIsCopiedAsItStands) {
    ASSERT_EQ(0, new_config::write(example, target, {"Port=", "ComPort="}));
    EXPECT_EQ(read(target), example_text);
}

TEST_F(NewConfig, AnExistingFileIsLeftAsItIs) {
    write_file(target, "edited by hand");
    EXPECT_EQ(0, new_config::write(example, target, {"Port=9000"}));
    EXPECT_EQ(read(target), "edited by hand");
    expect_no_draft();
}

TEST_F(NewConfig, AResultThatWouldNotStartIsNotWritten) {
    const std::vector<std::vector<std::string>> refused = {
        {"Port=99999"},      // out of range
        {"Port=80x"},        // a string where a number is needed
        {"Parity=Q"},        // no such parity
        {"no equals sign"},  // not Key=Value
        {"=COM5"},           // no key
        {"BaudRate=-9600"},  // not a whole number the port takes
        {"HostIP=0.0.0.0", "ParserAlgorithm=ALG9"},
    };
    for (const auto& settings : refused) {
        EXPECT_EQ(1, new_config::write(example, target, settings)) << settings.front();
        EXPECT_FALSE(fs::exists(target)) << settings.front();
        expect_no_draft();
    }
}

TEST_F(NewConfig, AMissingExampleWritesNothing) {
    fs::remove(example);
    EXPECT_EQ(1, new_config::write(example, target, {}));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
