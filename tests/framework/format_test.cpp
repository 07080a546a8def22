// Text formatting follows the C runtime's printf rules for wide strings.
#include <gtest/gtest.h>

#include <climits>

#include "afxwin.h"

TEST(CStringFormat, PrintfRulesOfTheRuntime) {
    CString s;
    s.Format(L"%2.1i", 1);
    EXPECT_EQ(s, L" 1");
    s.Format(L"%2.1i", 12);
    EXPECT_EQ(s, L"12");
    s.Format(L"%.1i", 0);
    EXPECT_EQ(s, L"0");
    s.Format(L"%.1i", -7);
    EXPECT_EQ(s, L"-7");
    s.Format(L"%u", 65535u);
    EXPECT_EQ(s, L"65535");
    s.Format(L"%6.1i :  %s", 3, L"new audio data");
    EXPECT_EQ(s, L"     3 :  new audio data");
    s.Format(L"( %.1I64i )", static_cast<long long>(LLONG_MAX));
    EXPECT_EQ(s, L"( 9223372036854775807 )");
    s.Format(L"( %.1I64i , %.4f ms ) ", static_cast<long long>(77), 400 * 0.0001);
    EXPECT_EQ(s, L"( 77 , 0.0400 ms ) ");
    s.Format(L"%.1i", INT_MIN);
    EXPECT_EQ(s, L"-2147483648");
}

TEST(CStringFormat, LongOutputIsNotCut) {
    CString s;
    std::wstring big(5000, L'x');
    s.Format(L"<%s>", big.c_str());
    EXPECT_EQ(s.GetLength(), 5002);
}
