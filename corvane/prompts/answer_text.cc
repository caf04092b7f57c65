/*
 * Prepares answer prompt text by plain string replacement, without touching Python objects, so
 * callers may run it with the GIL released. Configured text is first made literal; the finished
 * template then gets its known placeholders back.
 */
#include "prompts/prompts.h"

namespace corvane::prompts {

namespace {
constexpr std::string_view kTail = "\n\n{context}\n用户问题是：{question}\n你的回答是：";
constexpr std::string_view kTimeLine = "这是当前的时间{current_time_info}，供参考\n";
constexpr std::string_view kHistoryHeading = "你和用户的历史对话记录如下：\n";
}  // namespace

std::string prepare_answer_text(std::string text,
                                const std::vector<std::pair<std::string, std::string>>& custom_items) {
  // Items apply in turn to the growing text: with a = "{b}" and then b = "x", "{a}" ends as "x".
  // Doubling the braces first would turn "{a}" into "{{a}}" and leave stray braces around the
  // value.
  for (const auto& [key, value] : custom_items) text = replace_all(text, "{" + key + "}", value);
  text = replace_all(text, "{", "{{");
  return replace_all(text, "}", "}}");
}

std::string complete_answer_template(std::string_view text) {
  std::string t = replace_all(text, "{{context}}", "{context}");
  t = replace_all(t, "{{question}}", "{question}");
  t = replace_all(t, "{{current_time_info}}", "{current_time_info}");
  if (t.find("{context}") == std::string::npos || t.find("{question}") == std::string::npos) t.append(kTail);
  if (t.find("{current_time_info}") == std::string::npos) t.insert(0, kTimeLine);
  return t;
}

std::string history_text(std::string_view history) {
  std::string out(kHistoryHeading);
  out.append(history);
  return out;
}

}  // namespace corvane::prompts
