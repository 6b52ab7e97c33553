#include "scale/reading.hpp"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

using namespace std::literals;

namespace {

// Control characters as literal pieces, so a text reads like the scale's
// output: STX "ST,GS,+025.5kg" ETX CR LF.
#define STX "\x02"
#define ETX "\x03"
#define CR "\r"
#define LF "\n"

// The fields found, in member order; absent fields are left out, so a table
// row says exactly what must be present.
std::string show(const std::optional<reading::decoded>& d) {
    if (!d) return "none";
    std::string out;
    const auto add = [&out](const char* name, const std::string& v) {
        out += (out.empty() ? "" : " ") + std::string(name) + "=" + v;
    };
    const auto flag = [](bool b) { return b ? "true"s : "false"s; };
    if (d->value) add("value", *d->value);
    if (d->negative) add("negative", flag(*d->negative));
    if (d->unit) add("unit", *d->unit);
    if (d->stable) add("stable", flag(*d->stable));
    if (d->overload) add("overload", flag(*d->overload));
    if (d->net) add("net", flag(*d->net));
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", u);
            out += hex;
        }
    }
    return out;
}

struct row {
    std::string_view text;
    const char* want;
};

void check(std::initializer_list<row> table) {
    for (const row& r : table) EXPECT_EQ(show(reading::decode(r.text)), r.want) << "text: " << printable(r.text);
}

TEST(Reading, StatusAndGrossNetTokens) {
    check({
        {"ST,GS,+025.5kg", "value=25.5 negative=false unit=kg stable=true overload=false net=false"},
        {STX "ST,GS,+025.5kg" ETX CR LF, "value=25.5 negative=false unit=kg stable=true overload=false net=false"},
        {"US,NT,-001.20kg" CR LF, "value=1.20 negative=true unit=kg stable=false overload=false net=true"},
        {"OL,GS,+999.99kg", "value=999.99 negative=false unit=kg overload=true net=false"},
        {"ST,NT,   12.50 lb" CR LF, "value=12.50 negative=false unit=lb stable=true overload=false net=true"},
        {"+025.5kg ST GS", "value=25.5 negative=false unit=kg stable=true overload=false net=false"},
        {"GS+12.5kg", "value=12.5 negative=false unit=kg net=false"},
        // The first token of each kind counts.
        {"ST,US,NT,GS,+1kg", "value=1 negative=false unit=kg stable=true overload=false net=true"},
        // Tokens are whole upper-case words.
        {"st,gs,+1kg", "value=1 negative=false unit=kg"},
        {"STABLE GROSS +1kg", "value=1 negative=false unit=kg"},
        {"12.5", "value=12.5 negative=false"},
    });
}

TEST(Reading, NumbersKeepTheirDecimals) {
    check({
        {"025.50kg", "value=25.50 negative=false unit=kg"},
        {"0.000kg", "value=0.000 negative=false unit=kg"},
        {"000kg", "value=0 negative=false unit=kg"},
        {"00.50 kg", "value=0.50 negative=false unit=kg"},
        {"+12,5kg", "value=12.5 negative=false unit=kg"},
        {"ST,GS,+0012,345kg", "value=12.345 negative=false unit=kg stable=true overload=false net=false"},
        {".5kg", "value=0.5 negative=false unit=kg"},
        {"GS,,5kg", "value=5 negative=false unit=kg net=false"},
        {"ST,GS,-   0.5kg", "value=0.5 negative=true unit=kg stable=true overload=false net=false"},
        {"-0.000 kg", "value=0.000 negative=true unit=kg"},
        {"12.5,ST", "value=12.5 negative=false stable=true overload=false"},
        {"ST,GS,+12.5.", "value=12.5 negative=false stable=true overload=false net=false"},
        // Grouping marks and identifiers are not readings; the weight beside them is.
        {"1,234.5kg", "none"},
        {"1.2.3 kg", "none"},
        {"ID7 +12.5kg", "value=12.5 negative=false unit=kg"},
        {"12.5 kg 3 pcs", "value=12.5 negative=false unit=kg"},
        {"N 12 W 3", "none"},
        {"1 ST 12.5 kg" CR LF "2 ST 12.6 kg", "value=12.5 negative=false unit=kg stable=true overload=false"},
    });
}

TEST(Reading, UnitsFollowTheNumber) {
    check({
        {"12kg", "value=12 negative=false unit=kg"},
        {"12KG", "value=12 negative=false unit=kg"},
        {"12 Kg", "value=12 negative=false unit=kg"},
        {"500g", "value=500 negative=false unit=g"},
        {"500 G" CR LF, "value=500 negative=false unit=g"},
        {"1.5lb", "value=1.5 negative=false unit=lb"},
        {"1.5 LBS", "value=1.5 negative=false unit=lb"},
        {"8oz", "value=8 negative=false unit=oz"},
        {"2.5t", "value=2.5 negative=false unit=t"},
        {"2.5\tT" ETX, "value=2.5 negative=false unit=t"},
        // "t" and "g" are whole words: not the end of ST, not the end of kg.
        {"12.5 ST", "value=12.5 negative=false stable=true overload=false"},
        {"12.5 to", "value=12.5 negative=false"},
        {"12.5,kg", "value=12.5 negative=false"},
        {"12 kgx", "value=12 negative=false"},
        {"12kgx", "none"},
        {"12.5ST", "none"},
    });
}

TEST(Reading, TextsWithoutAReading) {
    check({
        // clang-format off
        {"", "none"},
        {STX ETX CR LF, "none"},
        {"ST,GS,kg", "none"},
        {"OL,GS,-----kg", "none"},
        {"ERROR", "none"},
        {"abc12def", "none"},
        {"\xff\xfe" "9\x80", "none"},
        {"\0\0\0"sv, "none"},
        {"+-.,", "none"},
    });
    // clang-format on
}

}  // namespace
