// Images of image chunks to the image upload service; the ids it returns are
// recorded on the chunk and on the loader document of the same node.
//
// Faults the step is built for: a service that answers slowly, trickles or
// hangs (each try has a deadline), a step run again after a later failure
// (ids already recorded are kept), images that decode to nothing (the run
// stops, nothing empty is uploaded) and credentials in the upload settings
// (never written to the log).
#include <sys/socket.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nodevault/nodevault.h"

namespace corvane {
namespace {

// Bounds of one upload try, in seconds, unless the upload settings give
// "connect_timeout" / "read_timeout": a stalled service must not hold the
// ingestion run forever.
constexpr double kConnectTimeout = 10.0;
constexpr double kReadTimeout = 60.0;

// What the image step keeps from import to the end of the process. The
// settings, the object store, the logger and the upload function are read
// from the module at each call, so a host (or a test) that replaces them is
// heard.
struct Images {
  explicit Images(const py::module_& m)
      : logger(m, "logger"),
        minio_client(m, "minio_client"),
        settings(m, "qor_service_config"),
        upload(m, "_upload_image_via_api") {}

  Global logger, minio_client, settings, upload;

  py::object clock, monotonic, b64decode, bytes_io, session_class, timer_class;
  // {"http": pool class, "https": pool class} whose connections report to
  // the try that opened them.
  py::dict pool_classes;
  // Per thread: the list of connections the running try opened (None
  // between tries).
  py::object tries;
  // Called by a try's timer at its deadline.
  py::object cut_off;

  py::str metadata{"metadata"}, doc_content_type{"doc_content_type"}, image{"image"}, image_url{"image_url"},
      doc_file_id{"doc_file_id"}, node_id{"node_id"}, kb_id{"kb_id"}, docs{"docs"}, loader_result{"loader_result"},
      data{"data"}, uuid{"uuid"}, qor_host{"qor_host"}, upload_path{"extractor-files-upload"},
      default_token{"default_token"}, connect_timeout{"connect_timeout"}, read_timeout{"read_timeout"},
      bucket{"qor-public"}, failed{"-1"}, unknown{"unknown"}, watch{"watch"}, sock{"sock"}, adapters{"adapters"},
      poolmanager{"poolmanager"}, pool_classes_by_scheme{"pool_classes_by_scheme"}, daemon{"daemon"},
      file_name{"image.png"}, content_type{"image/png"}, file{"file"}, api_key{"qor-api-key"},
      knowledge_base_id{"knowledgeBaseId"}, document_id{"documentId"};
};

void note(const Images& s, const char* level, const std::string& text) { s.logger().attr(level)(to_str(text)); }

// An error of class `type` whose message is `text` (any text the policy
// allows, lone surrogates included).
[[noreturn]] void fail(PyObject* type, const std::string& text) {
  PyErr_SetObject(type, to_str(text).ptr());
  throw py::error_already_set();
}

std::string seconds_text(double seconds, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, seconds);
  return buffer;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One upload as the settings describe it, checked before the first try.
struct Upload {
  py::object url, headers, fields, timeout;
  double deadline = 0;        // seconds: connect plus read timeout
  std::string userinfo;       // "user:pw@" of the address, dropped from log lines
  std::vector<std::string> secrets;  // masked in every peer text we log
};

// A timeout setting, checked: a number of seconds above 0 (the default when
// absent). It is handed to requests as given, so its error texts read as
// the settings do.
py::object timeout_setting(py::handle settings, py::handle key, double fallback, double& seconds) {
  py::object value = find(settings, key);
  if (!value) {
    seconds = fallback;
    return py::float_(fallback);
  }
  seconds = -1;
  if ((PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr())) {
    seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1 && PyErr_Occurred()) throw py::error_already_set();
  }
  if (!(std::isfinite(seconds) && seconds > 0))
    fail(PyExc_ValueError, "the upload setting \"" + utf8(key) + "\" must be a number of seconds above 0, not " +
                               text_of(py::repr(value)));
  return value;
}

Upload upload_of(const Images& s, py::handle kb_id, py::handle doc_id) {
  py::object settings = s.settings();
  if (settings.is_none())
    fail(PyExc_AttributeError,
         "no upload settings: the configuration section \"service\" has no \"qor_service\" entry");
  double connect = 0, read = 0;
  py::object connect_value = timeout_setting(settings, s.connect_timeout, kConnectTimeout, connect);
  py::object read_value = timeout_setting(settings, s.read_timeout, kReadTimeout, read);
  py::object token = get(settings, s.default_token);
  std::string address = text_of(get(settings, s.qor_host)) + text_of(get(settings, s.upload_path));

  Upload u;
  u.url = to_str(address);
  py::dict headers;
  if (!token.is_none()) {
    set_item(headers, s.api_key, token);
    u.secrets.push_back(text_of(token));
  }
  u.headers = headers;
  py::dict fields;
  set_item(fields, s.knowledge_base_id, py::str(py::handle(kb_id)));
  if (!doc_id.is_none()) set_item(fields, s.document_id, py::str(py::handle(doc_id)));
  u.fields = fields;
  u.timeout = py::make_tuple(connect_value, read_value);
  u.deadline = connect + read;
  // "scheme://user:pw@host/...": what without_userinfo drops is "user:pw@".
  size_t cut = address.size() - without_userinfo(address).size();
  if (cut > 0) {
    u.userinfo = address.substr(address.find("://") + 3, cut);
    std::string info = u.userinfo.substr(0, cut - 1);
    size_t colon = info.find(':');
    // A bare user-info ("token@host") is as secret as a password.
    std::string password = colon == std::string::npos ? info : info.substr(colon + 1);
    u.secrets.push_back(password);
    u.secrets.push_back(percent_decoded(password));
  }
  return u;
}

// A peer's text (an error, a reply) as it may be logged: addresses without
// their user-info, every configured credential masked.
std::string shown(const Upload& u, std::string text) {
  if (!u.userinfo.empty())
    for (size_t at = text.find(u.userinfo); at != std::string::npos; at = text.find(u.userinfo, at))
      text.erase(at, u.userinfo.size());
  return redact(std::move(text), u.secrets);
}

// The error a try ends with when its deadline passed.
[[noreturn]] void late(const Upload& u) {
  fail(PyExc_TimeoutError, "the try passed its deadline of " + seconds_text(u.deadline, "%g") +
                               " s (connect_timeout + read_timeout)");
}

// One POST through requests, bounded as a whole: a timer shuts down the
// connection the try opened once connect plus read timeout have passed
// (the timeouts alone bound each wait, not a reply that trickles in), and a
// try that ends after its deadline fails whatever it received. Returns the
// response.
py::object post_within_deadline(const Images& s, const Upload& u, py::handle image_bytes) {
  py::object session = s.session_class();
  for (py::handle adapter : session.attr(s.adapters).attr("values")())
    py::setattr(adapter.attr(s.poolmanager), s.pool_classes_by_scheme, s.pool_classes);
  py::list opened;
  py::object timer = s.timer_class(u.deadline, s.cut_off, py::make_tuple(opened));
  py::setattr(timer, s.daemon, py::bool_(true));
  py::setattr(s.tries, s.watch, opened);
  double start = s.monotonic().cast<double>();
  auto finish = [&] {
    timer.attr("cancel")();
    py::setattr(s.tries, s.watch, py::none());
    session.attr("close")();
    return s.monotonic().cast<double>() - start >= u.deadline;
  };
  py::object response;
  try {
    timer.attr("start")();
    // A fresh stream per try: every try sends the whole image from its
    // first byte.
    py::dict files;
    set_item(files, s.file, py::make_tuple(s.file_name, s.bytes_io(image_bytes), s.content_type));
    response = session.attr("post")(u.url, py::arg("headers") = u.headers, py::arg("data") = u.fields,
                                    py::arg("files") = files, py::arg("timeout") = u.timeout);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) {
      finish();
      throw;
    }
    if (finish()) late(u);
    throw;
  }
  if (finish()) late(u);
  return response;
}

// The bytes to upload: a bytes-like object that holds at least one byte.
void check_image_bytes(py::handle image_bytes) {
  if (!PyObject_CheckBuffer(image_bytes.ptr()))
    fail(PyExc_TypeError, std::string("image_bytes must be bytes, not ") + type_name(image_bytes));
  if (py::len(image_bytes) == 0) fail(PyExc_ValueError, "image_bytes is empty: an image has at least one byte");
}

py::object upload_image(const Images& s, py::handle image_bytes, py::handle kb_id, py::handle doc_id,
                        py::handle max_retries) {
  py::object tries_object = py::reinterpret_steal<py::object>(PyNumber_Index(max_retries.ptr()));
  if (!tries_object) throw py::error_already_set();
  long long tries = tries_object.cast<long long>();
  check_image_bytes(image_bytes);
  Upload u = upload_of(s, kb_id, doc_id);
  std::string tries_text = text_of(max_retries);
  std::string who = "，kb_id: " + text_of(kb_id) + ", doc_id: " + text_of(doc_id);

  for (long long n = 1; n <= tries; ++n) {
    std::string number = std::to_string(n);
    note(s, "info", "尝试上传图片，第 " + number + " 次" + who);
    py::object id;
    bool ended = go_on(
        [&] {
          py::object response = post_within_deadline(s, u, image_bytes);
          response.attr("raise_for_status")();
          py::object reply = response.attr("json")();
          note(s, "info", "json_response: " + shown(u, text_of(reply)));
          py::object data = get_or(reply, s.data, py::dict());
          py::object uuid = get(data, s.uuid);
          if (truthy(uuid)) id = uuid;
        },
        [&](py::error_already_set& e) {
          note(s, "warning", "图片上传失败，第 " + number + " 次尝试，错误: " + shown(u, text_of(e.value())));
        });
    if (id) {
      note(s, "info", "图片上传成功，uuid: " + text_of(id));
      return id;
    }
    if (ended) {
      note(s, "warning", "API响应中未找到uuid，第 " + number + " 次尝试");
    } else if (n == tries) {
      note(s, "error", "图片上传失败，已重试 " + tries_text + " 次，返回-1");
      return s.failed;
    }
  }
  note(s, "info", "图片上传失败，已重试 " + tries_text + " 次，返回-1");
  return s.failed;
}

// Entry `index` (from 1) of a chunk's image list as bytes. An entry that is
// not Base64, or decodes to no bytes at all, stops the run: the error names
// the document, and nothing is uploaded for it.
py::object decoded_image(const Images& s, py::handle entry, py::handle document, size_t index) {
  std::string which = "image " + std::to_string(index) + " of document " + text_of(document);
  if (entry.is_none()) fail(PyExc_TypeError, which + " is None, not a Base64 text");
  py::object image;
  try {
    image = s.b64decode(entry);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    fail(e.type().ptr(), which + " does not decode as Base64: " + text_of(e.value()));
  }
  if (py::len(image) == 0) fail(PyExc_ValueError, which + " decodes to no bytes");
  return image;
}

// The first loader document whose node_id equals the chunk's (a missing one
// reads as None on either side). A loader document without a metadata
// mapping has nowhere to record ids, so it pairs with no chunk.
py::object paired_loader_document(const Images& s, py::handle loader_docs, py::handle node_id) {
  for (py::handle doc : loader_docs) {
    py::object metadata = py::getattr(doc, s.metadata, py::none());
    if (!PyDict_Check(metadata.ptr())) continue;
    if (equal(get(metadata, s.node_id), node_id)) return metadata;
  }
  return py::object();
}

py::object list_of(py::handle items) {
  PyObject* copy = PySequence_List(items.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

py::object save_to_minio(const Images& s, py::handle x) {
  double start = s.clock().cast<double>();
  py::object minio = s.minio_client();
  if (!truthy(minio.attr("bucket_exists")(s.bucket))) minio.attr("make_bucket")(s.bucket);

  long long images = 0, uploaded = 0, failed = 0;
  py::object loader_result = get(x, s.loader_result);
  py::object loader_docs = truthy(loader_result) ? get(loader_result, s.docs) : py::none();
  if (loader_docs.is_none()) loader_docs = py::list();
  py::object docs = x[s.docs];
  py::object upload = s.upload();

  for (py::handle chunk : docs) {
    py::object metadata = py::getattr(chunk, s.metadata);
    if (!equal(get(metadata, s.doc_content_type), s.image)) continue;
    py::list ids;
    py::object entries = get(metadata, s.image);
    // Only a chunk that carries images gets new ids. One that carries none
    // keeps what it holds: after a first run its images are gone and its ids
    // are all that is left of them.
    bool carries = truthy(entries);
    if (carries) {
      py::object doc_id = get(metadata, s.doc_file_id);
      py::object named = get_or(metadata, s.doc_file_id, s.unknown);
      Py_ssize_t count = py::len(entries);
      images += count;
      note(s, "info", "开始处理文档 " + text_of(named) + " 的 " + std::to_string(count) + " 张图片");
      size_t index = 0;
      for (py::handle entry : entries) {
        py::object image = decoded_image(s, entry, named, ++index);
        py::object id = upload(image, x[s.kb_id], doc_id);
        note(s, "debug", "==========> get uuid: " + text_of(id));
        if (!id.is_none() && !equal(id, s.failed)) {
          ids.append(id);
          ++uploaded;
        } else {
          ++failed;
        }
      }
      if (PyObject_DelItem(metadata.ptr(), s.image.ptr()) < 0) throw py::error_already_set();
    }
    py::object node = paired_loader_document(s, loader_docs, get(metadata, s.node_id));
    if (carries || !contains(metadata, s.image_url)) set_item(metadata, s.image_url, ids);
    // The loader document gets the chunk's ids in a list of its own, unless
    // the chunk brought no new ones and the loader document already holds
    // some (from another chunk of its node, or an earlier run).
    if (node && (carries || !truthy(get(node, s.image_url)))) {
      py::object held = get(metadata, s.image_url);
      bool listed = PyList_Check(held.ptr()) || PyTuple_Check(held.ptr());
      set_item(node, s.image_url, listed ? list_of(held) : py::list());
    }
  }
  double elapsed = s.clock().cast<double>() - start;
  note(s, "info", "图片上传完成 - 知识库ID: " + text_of(x[s.kb_id]) + ", 总图片数: " + std::to_string(images) +
                      ", 成功上传: " + std::to_string(uploaded) + ", 失败: " + std::to_string(failed) +
                      ", 总耗时: " + seconds_text(elapsed, "%.2f") + "秒");
  return py::reinterpret_borrow<py::object>(x);
}

// At a try's deadline: shut down the sockets of the connections the try
// opened, which wakes the thread waiting on them. A connection that is
// already closed (or still in its TLS handshake) is passed over.
py::object cut_off(py::handle sock_name, py::handle opened) {
  for (py::handle connection : opened) {
    py::object sock = py::getattr(connection, sock_name, py::none());
    if (sock.is_none()) continue;
    go_on([&] { sock.attr("shutdown")(static_cast<int>(SHUT_RDWR)); }, [](py::error_already_set&) {});
  }
  return py::none();
}

py::object make_class(py::handle name, py::handle base, py::dict members) {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(name, py::make_tuple(base), members);
}

// A pool class whose connections, when they connect, join the list of the
// try running on this thread, so that its timer can reach them. Both
// classes keep their base's name, which urllib3 writes into its error texts
// (and so into the log lines the host reads).
py::object deadline_pool(const py::module_& m, const Images& s, py::handle pool) {
  py::object base = pool.attr("ConnectionCls");
  py::object base_connect = base.attr("connect");
  std::string connection_name = utf8(base.attr("__name__"));
  py::object connect = Def(m, "connect")
                           .qualname(connection_name + ".connect")
                           .params({arg("self")})
                           .plain([tries = s.tries, watch = s.watch, base_connect](Args& a) {
                             py::object opened = py::getattr(tries, watch, py::none());
                             if (!opened.is_none()) opened.attr("append")(a[0]);
                             return base_connect(a[0]);
                           });
  py::dict connection_members;
  connection_members["connect"] = connect;
  connection_members["__module__"] = m.attr("__name__");
  py::dict pool_members;
  pool_members["ConnectionCls"] = make_class(base.attr("__name__"), base, connection_members);
  pool_members["__module__"] = m.attr("__name__");
  return make_class(pool.attr("__name__"), pool, pool_members);
}

}  // namespace

namespace nodevault {

void define_images(py::module_& m) {
  auto s = std::make_shared<Images>(m);
  s->clock = m.attr("time").attr("time");
  s->monotonic = m.attr("time").attr("monotonic");
  s->b64decode = m.attr("b64decode");
  s->bytes_io = m.attr("BytesIO");
  s->session_class = m.attr("requests").attr("Session");
  s->timer_class = m.attr("threading").attr("Timer");
  s->tries = m.attr("threading").attr("local")();
  s->pool_classes["http"] = deadline_pool(m, *s, m.attr("HTTPConnectionPool"));
  s->pool_classes["https"] = deadline_pool(m, *s, m.attr("HTTPSConnectionPool"));
  // The classes and the timer's function hold what they read, not the
  // state: the state holds them.
  s->cut_off = Def(m, "_cut_off").params({arg("opened")}).plain([sock = s->sock](Args& a) { return cut_off(sock, a[0]); });

  m.attr("_upload_image_via_api") =
      Def(m, "_upload_image_via_api")
          .params({arg("image_bytes"), arg("kb_id"), arg("doc_id"), arg("max_retries", "", py::int_(3))})
          .plain([s](Args& a) { return upload_image(*s, a[0], a[1], a[2], a[3]); });
  m.attr("_save_to_minio") =
      Def(m, "_save_to_minio").params({arg("x")}).plain([s](Args& a) { return save_to_minio(*s, a[0]); });
  m.attr("save_to_minio") = m.attr("RunnableLambda")(m.attr("_save_to_minio"));
}

}  // namespace nodevault
}  // namespace corvane
