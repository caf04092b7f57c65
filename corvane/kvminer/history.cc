// The conversation text shown to the model: the last rounds of the history.
#include <string>

#include "kvminer/kvminer.h"

namespace corvane::kvminer {

py::object format_history(const State& s, py::handle history, py::handle rounds) {
  // history[-2 * rounds:]: 0 rounds (or more than there are) keep it whole.
  py::object start = py::reinterpret_steal<py::object>(PyNumber_Multiply(rounds.ptr(), py::int_(-2).ptr()));
  if (!start) throw py::error_already_set();
  py::object window = py::reinterpret_borrow<py::object>(history)[py::slice(start, py::none(), py::none())];
  std::string text;
  bool any = false;
  auto add_line = [&](const std::string& piece) {
    if (any) text += "\n";
    text += piece;
    any = true;
  };
  for (py::handle item : window) {
    py::object message = py::reinterpret_borrow<py::object>(item);
    if (PyDict_CheckExact(message.ptr())) message = call(s.conversation_history, py::tuple(), message);
    py::object role = message.attr(s.role);
    std::string content = text_of(message.attr(s.content));
    if (is_text(role, "human"))
      add_line("用户：" + content);
    else if (is_text(role, "ai"))
      add_line("助手：" + content);
    else if (is_text(role, "file")) {
      add_line("用户：我上传了一个文件《" + content + "》。");
      add_line("助手：好的。");
    }
  }
  return to_str(text);
}

}  // namespace corvane::kvminer
