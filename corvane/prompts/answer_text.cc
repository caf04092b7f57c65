#include "prompts/prompts.h"

namespace corvane::prompts {

namespace {
constexpr std::string_view kTail = "\n\n{context}\n用户问题是：{question}\n你的回答是：";
constexpr std::string_view kTimeLine = "这是当前的时间{current_time_info}，供参考\n";
constexpr std::string_view kHistoryHeading = "你和用户的历史对话记录如下：\n";
}  // namespace

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // str.replace with an empty pattern inserts `to` around every character;
    // no caller passes one, the braces always surround the name.
    out.assign(text);
    return out;
  }
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

std::string prepare_answer_text(std::string text,
                                const std::vector<std::pair<std::string, std::string>>& custom_items) {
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
