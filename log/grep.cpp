#define PCRE2_CODE_UNIT_WIDTH 8
#include "grep.hpp"

#include <pcre2.h>

#include <array>
#include <cstdint>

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

namespace {

// The compiled code's stack grows to this; past it, the interpreter takes the line with its
// backtracking on the heap, up to `heap_kib`. Within the library's default match limit, so that
// a pattern that backtracks without end gives up in about a second.
constexpr PCRE2_SIZE jit_stack_most = PCRE2_SIZE{8} * 1024 * 1024;
constexpr std::uint32_t heap_kib = 256 * 1024;

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> message{};
  pcre2_get_error_message(code, message.data(), message.size());
  return reinterpret_cast<const char*>(message.data());
}

}  // namespace

Pattern::Matcher::Matcher(const Pattern& pattern)
    : pattern_(pattern),
      data_(pcre2_match_data_create_from_pattern(pattern.code_, nullptr)),
      context_(pcre2_match_context_create(nullptr)) {
  if (pattern_.jit_)
    stack_ = pcre2_jit_stack_create(PCRE2_SIZE{32} * 1024, jit_stack_most, nullptr);
  if (context_ != nullptr) {
    pcre2_set_heap_limit(context_, heap_kib);
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
}

Pattern::Matcher::~Matcher() {
  pcre2_jit_stack_free(stack_);
  pcre2_match_context_free(context_);
  pcre2_match_data_free(data_);
}

int Pattern::Matcher::match(std::string_view subject, std::size_t from) {
  if (data_ == nullptr || context_ == nullptr) return PCRE2_ERROR_NOMEMORY;
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int result = PCRE2_ERROR_JIT_STACKLIMIT;
  if (pattern_.jit_) {
    result = pcre2_jit_match(pattern_.code_, text, subject.size(), from, 0, data_, context_);
  }
  if (result == PCRE2_ERROR_JIT_STACKLIMIT) {
    // PCRE2_NO_JIT: the interpreter, even though the pattern has compiled code.
    result = pcre2_match(pattern_.code_, text, subject.size(), from, PCRE2_NO_JIT, data_, context_);
  }
  return result;
}

std::optional<bool> Pattern::Matcher::matches(std::string_view line, std::string& error) {
  const int result = match(line, 0);
  if (result >= 0) return true;
  if (result == PCRE2_ERROR_NOMATCH) return false;
  error = error_text(result);
  return std::nullopt;
}

std::size_t Pattern::Matcher::find(std::string_view text, std::size_t from, std::string& error) {
  const int result = match(text, from);
  if (result >= 0) return pcre2_get_ovector_pointer(data_)[0];
  if (result != PCRE2_ERROR_NOMATCH) error = error_text(result);
  return std::string_view::npos;
}

}  // namespace taplog
