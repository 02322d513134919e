#include "rillcore/text/text_encoding.h"

#include <string.h>

namespace jotrelay {

namespace {

// For single-byte code pages each byte has a fixed UTF-8 form: a table makes the conversion a
// copy. UTF-8 (the code page our executables' manifests ask for) is checked and copied as it is;
// double-byte code pages go through the platform's converters.
struct ByteForm {
  char bytes[3];
  unsigned char length;
};
ByteForm g_forms[256];
bool g_singleByte = false;
bool g_utf8 = false;  // the ANSI code page is UTF-8 (a manifest asked for it)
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

// Four bytes that all stay as they are, tested at once: no byte >= 0x80, and none of the ASCII
// bytes that the escaping changes.
constexpr DWORD kOnes = 0x01010101u;
constexpr DWORD kHighs = 0x80808080u;
inline DWORD HasZeroByte(DWORD w) { return (w - kOnes) & ~w & kHighs; }
inline DWORD HasByte(DWORD w, unsigned char c) { return HasZeroByte(w ^ (kOnes * c)); }

// The high bit of some byte is set unless all four stay as they are; the tests are combined
// without branches, so that two words cost one.
template <Escaping kEscaping>
inline DWORD NotPlainBits(DWORD w) {
  DWORD bits = w;  // a byte from 0x80 up
  if (kEscaping == Escaping::kLineField) bits |= (w - kOnes * 0x20) | HasByte(w, 0x7F) | HasByte(w, '\\');
  if (kEscaping == Escaping::kParamValue) bits |= HasByte(w, '"') | HasByte(w, '\\') | HasByte(w, ']');
  return bits & kHighs;
}

// Bytes in the well-formed UTF-8 character at p (2 to 4), or 0 when it is not one: overlong
// forms, surrogates and values beyond U+10FFFF are refused, as the platform's converter does.
inline DWORD Utf8CharacterLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const ptrdiff_t left = end - p;
  auto tail = [&](int i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// How bytes from 0x80 up are read: through a table, as UTF-8, or not at all (kNotHere).
enum class NonAscii { kTable, kUtf8, kNotHere };
enum class Converted { kDone, kNoMemory, kNotHere };

// One pass: runs of bytes that stay as they are go four at a time; the rest are escaped (ASCII),
// mapped through `forms` (a single-byte code page), or checked as UTF-8 and copied. kNotHere
// (malformed UTF-8, or any non-ASCII byte with kNotHere) and kNoMemory leave the buffer as it was.
template <Escaping kEscaping>
Converted AppendConverted(ByteBuffer& out, const char* text, DWORD length, NonAscii nonAscii) {
  // Room for the worst case: every byte a four-byte escape or a three-byte character.
  if (length > 0x1FFFFFFF || !out.Reserve(length * 4)) return Converted::kNoMemory;
  const bool* plain = g_plain[static_cast<int>(kEscaping)];
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + length;
  char* const begin = out.mutable_data() + out.size();
  char* to = begin;
  while (p < end) {
    DWORD word, next;
    while (end - p >= 8 && (memcpy(&word, p, 4), memcpy(&next, p + 4, 4),
                            (NotPlainBits<kEscaping>(word) | NotPlainBits<kEscaping>(next)) == 0)) {
      memcpy(to, &word, 4);
      memcpy(to + 4, &next, 4);
      to += 8;
      p += 8;
    }
    while (end - p >= 4 && (memcpy(&word, p, 4), NotPlainBits<kEscaping>(word) == 0)) {
      memcpy(to, &word, 4);
      to += 4;
      p += 4;
    }
    while (p < end && plain[*p]) *to++ = static_cast<char>(*p++);
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      to = WriteEscaped(to, c, kEscaping);
      ++p;
    } else if (nonAscii == NonAscii::kTable) {
      const ByteForm& form = g_forms[c];
      to[0] = form.bytes[0];
      to[1] = form.bytes[1];
      to[2] = form.bytes[2];
      to += form.length;
      ++p;
    } else {
      const DWORD n = nonAscii == NonAscii::kUtf8 ? Utf8CharacterLength(p, end) : 0;
      if (n == 0) return Converted::kNotHere;
      memcpy(to, p, n);
      to += n;
      p += n;
    }
  }
  out.CommitReserved(static_cast<DWORD>(to - begin));
  return Converted::kDone;
}

Converted AppendConverted(ByteBuffer& out, const char* text, DWORD length, Escaping escaping, NonAscii nonAscii) {
  switch (escaping) {
    case Escaping::kLineField: return AppendConverted<Escaping::kLineField>(out, text, length, nonAscii);
    case Escaping::kParamValue: return AppendConverted<Escaping::kParamValue>(out, text, length, nonAscii);
    default: return AppendConverted<Escaping::kNone>(out, text, length, nonAscii);
  }
}

// Any multi-byte code page: the platform converts to UTF-16 and on to UTF-8, which replaces
// what the code page cannot read with U+FFFD; then the escaping.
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
  return AppendConverted(out, utf8.mutable_data(), static_cast<DWORD>(utf8Length), escaping, NonAscii::kUtf8) == Converted::kDone;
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
  g_utf8 = GetACP() == CP_UTF8;
  InterlockedExchange(&g_prepared, 1);
}

bool AppendUtf8(ByteBuffer& out, const char* text, DWORD length, Escaping escaping) {
  if (length == 0 || text == nullptr) return true;
  PrepareTextEncoding();
  // A single-byte code page maps every byte through its table; UTF-8 is copied as it is once it
  // proves well formed; what else is not ASCII goes through the platform.
  const NonAscii nonAscii = g_singleByte ? NonAscii::kTable : g_utf8 ? NonAscii::kUtf8 : NonAscii::kNotHere;
  const Converted result = AppendConverted(out, text, length, escaping, nonAscii);
  if (result != Converted::kNotHere) return result == Converted::kDone;
  return AppendThroughPlatform(out, text, length, escaping);
}

DWORD Utf8PrefixLength(const char* text, DWORD length, DWORD limit) {
  if (length <= limit) return length;
  DWORD end = limit;
  // Step back over continuation bytes to the start of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace jotrelay
