#define PCRE2_CODE_UNIT_WIDTH 8
#include "grep.hpp"

#include <pcre2.h>

#include <array>

namespace taplog {

std::unique_ptr<Pattern> Pattern::compile(const std::string& text, bool ignore_case,
                                          std::string& error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // Not UTF: a byte is a character, whatever the bytes are. Multiline, so that ^ and $ are a
  // line's ends also when many lines are searched at once.
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                    PCRE2_MULTILINE | (ignore_case ? PCRE2_CASELESS : 0), &code, &offset, nullptr);
  if (compiled == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(code, message.data(), message.size());
    error = std::string(reinterpret_cast<const char*>(message.data())) + " at offset " +
            std::to_string(offset);
    return nullptr;
  }
  // Without JIT (a platform that lacks it) the interpreter matches the same, slower.
  const bool jit = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) == 0;
  return std::unique_ptr<Pattern>(new Pattern(compiled, jit));
}

Pattern::~Pattern() {
  pcre2_code_free(code_);
}

Pattern::Matcher::Matcher(const Pattern& pattern)
    : pattern_(pattern), data_(pcre2_match_data_create_from_pattern(pattern.code_, nullptr)) {}

Pattern::Matcher::~Matcher() {
  pcre2_match_data_free(data_);
}

bool Pattern::Matcher::matches(std::string_view line) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(line.data());
  const int result =
      pattern_.jit_ ? pcre2_jit_match(pattern_.code_, subject, line.size(), 0, 0, data_, nullptr)
                    : pcre2_match(pattern_.code_, subject, line.size(), 0, 0, data_, nullptr);
  return result >= 0;
}

std::size_t Pattern::Matcher::find(std::string_view text, std::size_t from) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const int result =
      pattern_.jit_ ? pcre2_jit_match(pattern_.code_, subject, text.size(), from, 0, data_, nullptr)
                    : pcre2_match(pattern_.code_, subject, text.size(), from, 0, data_, nullptr);
  if (result < 0) return std::string_view::npos;
  return pcre2_get_ovector_pointer(data_)[0];
}

}  // namespace taplog
