#include "text_encoding.h"

#include <string.h>

namespace {

// For single-byte code pages each byte has a fixed UTF-8 form: a table makes the conversion a
// copy. Multi-byte code pages (double-byte, UTF-8) go through the platform's converters.
struct ByteForm {
  char bytes[3];
  unsigned char length;
};
ByteForm g_forms[256];
bool g_singleByte = false;
volatile LONG g_prepared = 0;

void EncodeUtf8(wchar_t c, ByteForm& form) {
  if (c < 0x80) {
    form.bytes[0] = static_cast<char>(c);
    form.length = 1;
  } else if (c < 0x800) {
    form.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    form.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    form.length = 2;
  } else {
    form.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    form.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    form.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    form.length = 3;
  }
}

const char kHex[] = "0123456789ABCDEF";

// Per escaping, the bytes that are copied as they are (ASCII that needs no escape).
bool g_plain[3][256];

// How many bytes an ASCII byte takes after escaping (1 when it stays as it is).
inline DWORD EscapedLength(unsigned char c, Escaping escaping) {
  if (escaping == Escaping::kLineField) {
    if (c == '\\' || c == '\r' || c == '\n' || c == '\t') return 2;
    if (c < 0x20 || c == 0x7F) return 4;
  } else if (escaping == Escaping::kParamValue) {
    if (c == '"' || c == '\\' || c == ']') return 2;
  }
  return 1;
}

// Writes the escaped form of an ASCII byte that is not plain; returns the end.
char* WriteEscaped(char* to, unsigned char c, Escaping escaping) {
  *to++ = '\\';
  if (EscapedLength(c, escaping) == 4) {
    *to++ = 'x';
    *to++ = kHex[c >> 4];
    *to++ = kHex[c & 15];
  } else if (escaping == Escaping::kLineField) {
    *to++ = c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
  } else {
    *to++ = static_cast<char>(c);
  }
  return to;
}

void AppendEscapedReserved(ByteBuffer& out, unsigned char c, Escaping escaping) {
  if (EscapedLength(c, escaping) == 1) {
    out.AppendReservedByte(static_cast<char>(c));
    return;
  }
  char escaped[4];
  out.AppendReserved(escaped, static_cast<DWORD>(WriteEscaped(escaped, c, escaping) - escaped));
}

// UTF-8 text already: only ASCII bytes are ever escaped, and those never occur inside a
// multi-byte character.
bool AppendEscapedUtf8(ByteBuffer& out, const char* text, DWORD length, Escaping escaping) {
  DWORD needed = 0;
  for (DWORD i = 0; i < length; ++i) needed += EscapedLength(static_cast<unsigned char>(text[i]), escaping);
  if (!out.Reserve(needed)) return false;
  if (needed == length) {
    out.AppendReserved(text, length);
    return true;
  }
  for (DWORD i = 0; i < length; ++i) AppendEscapedReserved(out, static_cast<unsigned char>(text[i]), escaping);
  return true;
}

bool AppendThroughPlatform(ByteBuffer& out, const char* text, DWORD length, Escaping escaping) {
  if (length > 0x0FFFFFFF) return false;
  const int wideLength = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
  if (wideLength <= 0) return true;  // nothing the code page can read
  ByteBuffer wide;
  if (!wide.Reserve(static_cast<DWORD>(wideLength) * sizeof(wchar_t))) return false;
  wchar_t* wideText = reinterpret_cast<wchar_t*>(wide.mutable_data());
  MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wideText, wideLength);
  const int utf8Length = WideCharToMultiByte(CP_UTF8, 0, wideText, wideLength, nullptr, 0, nullptr, nullptr);
  if (utf8Length <= 0) return true;
  ByteBuffer utf8;
  if (!utf8.Reserve(static_cast<DWORD>(utf8Length))) return false;
  WideCharToMultiByte(CP_UTF8, 0, wideText, wideLength, utf8.mutable_data(), utf8Length, nullptr, nullptr);
  return AppendEscapedUtf8(out, utf8.mutable_data(), static_cast<DWORD>(utf8Length), escaping);
}

}  // namespace

void PrepareTextEncoding() {
  if (g_prepared != 0) return;
  CPINFO info = {};
  const bool singleByte = GetACP() != CP_UTF8 && GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 1;
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    wchar_t wide = 0;
    if (b < 0x80 || MultiByteToWideChar(CP_ACP, 0, &byte, 1, &wide, 1) != 1) wide = b < 0x80 ? static_cast<wchar_t>(b) : 0xFFFD;
    EncodeUtf8(wide, g_forms[b]);
  }
  for (int e = 0; e < 3; ++e) {
    for (int b = 0; b < 256; ++b) g_plain[e][b] = b < 0x80 && EscapedLength(static_cast<unsigned char>(b), static_cast<Escaping>(e)) == 1;
  }
  g_singleByte = singleByte;
  InterlockedExchange(&g_prepared, 1);
}

bool AppendUtf8(ByteBuffer& out, const char* text, DWORD length, Escaping escaping) {
  if (length == 0 || text == nullptr) return true;
  PrepareTextEncoding();
  if (!g_singleByte) {
    bool ascii = true;
    for (DWORD i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
    return ascii ? AppendEscapedUtf8(out, text, length, escaping)
                 : AppendThroughPlatform(out, text, length, escaping);
  }
  // Room for the worst case (every byte a four-byte escape or a three-byte character), then one
  // pass; entries are short, so a byte loop beats calls out to a copy routine.
  if (length > 0x1FFFFFFF || !out.Reserve(length * 4)) return false;
  const bool* plain = g_plain[static_cast<int>(escaping)];
  char* const begin = out.mutable_data() + out.size();
  char* to = begin;
  for (DWORD i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (plain[c]) {
      *to++ = static_cast<char>(c);
    } else if (c < 0x80) {
      to = WriteEscaped(to, c, escaping);
    } else {
      const ByteForm& form = g_forms[c];
      to[0] = form.bytes[0];
      to[1] = form.bytes[1];
      to[2] = form.bytes[2];
      to += form.length;
    }
  }
  out.CommitReserved(static_cast<DWORD>(to - begin));
  return true;
}

DWORD Utf8PrefixLength(const char* text, DWORD length, DWORD limit) {
  if (length <= limit) return length;
  DWORD end = limit;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}
