/*
 * Implements CString formatting, loading from string resources and direct buffer access on top of
 * the wide string member m_str. Format packs its arguments and hands them to FormatV. GetBuffer
 * and ReleaseBuffer are called as a pair: callers write into the storage GetBuffer returns, then
 * ReleaseBuffer sets the final length.
 */
#include "afxstr.h"

#include <cstdio>
#include <cwchar>

#include "afxwin.h"


void CString::Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::FormatV(const wchar_t* format, va_list args) {
    if (!format) {
        m_str.clear();
        return;
    }
    // The output is measured with one copy of the arguments and written with a second, because a
    // va_list can be walked only once. The extra element holds the terminator that _vsnwprintf
    // writes, and the resize then drops it.
    va_list probe;
    va_copy(probe, args);
    int length = _vscwprintf(format, probe);
    va_end(probe);
    if (length < 0) {
        m_str.clear();
        return;
    }
    std::wstring out(static_cast<size_t>(length) + 1, L'\0');
    va_list copy;
    va_copy(copy, args);
    _vsnwprintf(&out[0], out.size(), format, copy);
    va_end(copy);
    out.resize(static_cast<size_t>(length));
    m_str.swap(out);
}

BOOL CString::LoadString(UINT id) {
    const wchar_t* resource = nullptr;
    // With a zero buffer length LoadStringW hands out a pointer into the
    // resource itself and returns its length.
    int length = ::LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&resource), 0);
    if (length <= 0 || !resource) {
        m_str.clear();
        return FALSE;
    }
    m_str.assign(resource, static_cast<size_t>(length));
    return TRUE;
}

// GetBuffer only grows the string, never shrinks it, and returns the string's own storage.
wchar_t* CString::GetBuffer(int minLength) {
    if (minLength < 0) minLength = 0;
    if (m_str.size() < static_cast<size_t>(minLength)) m_str.resize(static_cast<size_t>(minLength));
    return &m_str[0];
}

void CString::ReleaseBuffer(int newLength) {
    // A negative length means the length up to the first null written into the buffer.
    if (newLength < 0) newLength = static_cast<int>(wcslen(m_str.c_str()));
    m_str.resize(static_cast<size_t>(newLength));
}
