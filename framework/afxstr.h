// CString: the framework's UTF-16 text string.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>

class CString {
public:
    CString() = default;
    CString(const wchar_t* text) : m_str(text ? text : L"") {}
    CString(const wchar_t* text, int length) : m_str(text ? std::wstring(text, static_cast<size_t>(length)) : std::wstring()) {}
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(const wchar_t* text) {
        m_str = text ? text : L"";
        return *this;
    }

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    const wchar_t* GetString() const { return m_str.c_str(); }
    operator const wchar_t*() const { return m_str.c_str(); }
    wchar_t GetAt(int i) const { return m_str.at(static_cast<size_t>(i)); }

    CString& operator+=(const wchar_t* text) {
        if (text) m_str += text;
        return *this;
    }
    friend CString operator+(const CString& a, const wchar_t* b) {
        CString r(a);
        r += b;
        return r;
    }
    bool operator==(const wchar_t* other) const { return m_str == (other ? other : L""); }
    bool operator!=(const wchar_t* other) const { return !(*this == other); }
    bool operator==(const CString& other) const { return m_str == other.m_str; }

    // printf-style formatting with the C runtime's rules (so %s takes a
    // wide string and %I64i a 64-bit integer).
    void Format(const wchar_t* format, ...);
    void FormatV(const wchar_t* format, va_list args);

    // Loads a string resource from the resource module; false when it is
    // missing or empty.
    BOOL LoadString(UINT id);

    // Direct buffer access for Win32 calls that fill text.
    wchar_t* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

    const std::wstring& str() const { return m_str; }

private:
    std::wstring m_str;
};
