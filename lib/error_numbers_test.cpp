/*
 * Pins down the text kelpa_error_string gives for a number and the values of the ERR_ constants.
 * Numbers with a text of their own are sampled in one test and counted in another, and those
 * without one must come back as "Error " and the number. Adding or removing a text therefore means
 * changing the count as well.
 */
#include "lib/error_numbers.h"

#include <gtest/gtest.h>

#include <string>

TEST(ErrorNumbers, FixedTexts) {
    struct {
        int number;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {-100, "select() failed"},
        {-108, "fopen() failed"},
        {-110, "unlink() failed"},
        {-112, "unexpected XML tag or syntax"},
        {-139, "gets()/fgets() failedj"},
        {-140, "scanf()/fscanf() failed"},
        {-143, "readdir() failed"},
        {-161, "not found"},
        {-164, "kill() or TerminateProcess() failed"},
        {-176, "timer init"},
        {-178, "invalid parameter"},
        {-182, "timeout"},
        {-189, "invalid URL"},
        {-225, "file name is empty or has '..'"},
        {-235, "a /proc entry was not parsed correctly"},
        {-238, "HTTPS needed"},
        {404, "HTTP file not found"},
        {407, "HTTP proxy authentication failure"},
        {504, "HTTP gateway timeout"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelpa_error_string(c.number), c.text) << c.number;
    }
}

TEST(ErrorNumbers, NumbersWithoutTextAreFormatted) {
    // Covers gaps inside the negative range, its near neighbours -99 and -239, a far value, and
    // positive numbers such as 200 and 405 that have no text although 404 does.
    for (int number : {-141, -142, -177, -188, -207, -214,  -215, -219, -220, -221,
                       -228, -233, -234, -236, 1,    -1000, -99,  -239, 200,  405}) {
        EXPECT_EQ(std::string(kelpa_error_string(number)), "Error " + std::to_string(number));
    }
}

// A text that is kept stays as it was when the text of another number is
// asked for (two in one log line, or two threads).
TEST(ErrorNumbers, EachTextIsTheCallersOwn) {
    // Both results are held before either is compared: with one shared buffer, first would read
    // "Error -142" by then.
    auto first = kelpa_error_string(-141);
    auto second = kelpa_error_string(-142);
    EXPECT_EQ(std::string(first), "Error -141");
    EXPECT_EQ(std::string(second), "Error -142");
}

// Every number of the table has its own text and no other does.
TEST(ErrorNumbers, TableIsComplete) {
    int with_text = 0;
    // Of the 901 numbers tried, one counts as having a text when the answer differs from the
    // fallback form, so 766 must fall back.
    for (int number = -300; number <= 600; number++) {
        std::string text = kelpa_error_string(number);
        if (text != "Error " + std::to_string(number)) with_text++;
    }
    EXPECT_EQ(with_text, 135);
}

TEST(ErrorNumbers, ConstantsKeepTheirValues) {
    // The values are written out as literals, so renumbering a constant in the header fails here.
    EXPECT_EQ(ERR_MALLOC, -101);
    EXPECT_EQ(ERR_FWRITE, -105);
    EXPECT_EQ(ERR_FOPEN, -108);
    EXPECT_EQ(ERR_UNLINK, -110);
    EXPECT_EQ(ERR_XML_PARSE, -112);
    EXPECT_EQ(ERR_OPEN, -121);
    EXPECT_EQ(ERR_SOCKET, -153);
    EXPECT_EQ(ERR_FCNTL, -154);
    EXPECT_EQ(ERR_NOT_FOUND, -161);
    EXPECT_EQ(ERR_KILL, -164);
    EXPECT_EQ(ERR_INVALID_PARAM, -178);
    EXPECT_EQ(ERR_BIND, -180);
    EXPECT_EQ(ERR_TIMEOUT, -182);
    EXPECT_EQ(ERR_MKDIR, -192);
    EXPECT_EQ(ERR_NEED_HTTPS, -238);
    EXPECT_EQ(ERR_HTTP_GATEWAY_TIMEOUT, 504);
}
