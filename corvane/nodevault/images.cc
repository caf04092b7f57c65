// Images of image chunks to the image upload service; the ids it returns are
// recorded on the chunk and on the loader document of the same node.
//
// Faults the step is built for: a service that answers slowly, trickles or
// hangs (each try has a deadline, also through a proxy), a step run again
// after a later failure (ids already recorded are kept), images that decode
// to nothing (the run stops, nothing empty is uploaded) and credentials in
// the upload settings (never written to the log).
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "nodevault/nodevault.h"

namespace corvane::nodevault {
namespace {

// Bounds of one upload try, in seconds, unless the upload settings give
// "connect_timeout" / "read_timeout": a stalled service must not hold the
// ingestion run forever.
constexpr double kConnectTimeout = 10.0;
constexpr double kReadTimeout = 60.0;

std::string seconds_text(double seconds, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, seconds);
  return buffer;
}

double now(const State& s, const char* clock) { return s.time().attr(clock)().cast<double>(); }

// One upload as the settings describe it, checked before the first try.
struct Upload {
  py::object url, headers, fields, timeout;
  double deadline = 0;  // seconds: connect plus read timeout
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
  std::optional<double> checked = positive_seconds(value);
  if (!checked)
    raise_text(PyExc_ValueError, "the upload setting \"" + utf8(key) + "\" must be a number of seconds above 0, not " +
                               text_of(py::repr(value)));
  seconds = *checked;
  return value;
}

Upload upload_of(const State& s, py::handle kb_id, py::handle doc_id) {
  py::object settings = s.qor_service_config();
  if (settings.is_none())
    raise_text(PyExc_AttributeError,
         "no upload settings: the configuration section \"service\" has no \"qor_service\" entry");
  double connect = 0, read = 0;
  py::object connect_value = timeout_setting(settings, s.connect_timeout, kConnectTimeout, connect);
  py::object read_value = timeout_setting(settings, s.read_timeout, kReadTimeout, read);
  py::object token = get(settings, s.default_token);
  std::string address = text_of(get(settings, s.qor_host)) + text_of(get(settings, s.upload_path));

  Upload u;
  u.url = to_str(address);
  py::dict headers;
  if (!token.is_none()) set_item(headers, s.api_key, token);
  u.headers = headers;
  py::dict fields;
  set_item(fields, s.knowledge_base_id, py::str(py::handle(kb_id)));
  if (!doc_id.is_none()) set_item(fields, s.document_id, py::str(py::handle(doc_id)));
  u.fields = fields;
  u.timeout = py::make_tuple(connect_value, read_value);
  u.deadline = connect + read;
  return u;
}

// The error a try ends with when its deadline passed.
[[noreturn]] void late(const Upload& u) {
  raise_text(PyExc_TimeoutError, "the try passed its deadline of " + seconds_text(u.deadline, "%g") +
                               " s (connect_timeout + read_timeout)");
}

// One POST through requests, bounded as a whole: a timer shuts down the
// connection the try opened once connect plus read timeout have passed
// (the timeouts alone bound each wait, not a reply that trickles in), and a
// try that ends after its deadline fails whatever it received. Returns the
// response.
py::object post_within_deadline(const State& s, const Upload& u, py::handle image_bytes) {
  // requests is read per call, so a host that replaces it is heard; every
  // connection of the try, direct or through a proxy, comes from the
  // deadline adapter.
  py::object session = s.requests().attr("Session")();
  py::object adapter = s.deadline_adapter();
  session.attr("mount")(py::str("https://"), adapter);
  session.attr("mount")(py::str("http://"), adapter);
  py::list opened;
  py::object timer = s.Timer(u.deadline, s.cut_off, py::make_tuple(opened));
  py::setattr(timer, s.daemon, py::bool_(true));
  py::setattr(s.tries, s.watch, opened);
  double start = now(s, "monotonic");
  bool started = false;
  auto finish = [&] {
    timer.attr("cancel")();
    // A cut-off already under way ends before the session closes the
    // connections it is shutting down.
    if (started) timer.attr("join")();
    py::setattr(s.tries, s.watch, py::none());
    session.attr("close")();
    return now(s, "monotonic") - start >= u.deadline;
  };
  py::object response;
  try {
    timer.attr("start")();
    started = true;
    // A fresh stream per try: every try sends the whole image from its
    // first byte.
    py::dict files;
    set_item(files, s.file, py::make_tuple(s.file_name, s.BytesIO(image_bytes), s.content_type));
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
    raise_text(PyExc_TypeError, std::string("image_bytes must be bytes, not ") + type_name(image_bytes));
  if (py::len(image_bytes) == 0) raise_text(PyExc_ValueError, "image_bytes is empty: an image has at least one byte");
}

py::object upload_image(const State& s, py::handle image_bytes, py::handle kb_id, py::handle doc_id,
                        py::handle max_retries) {
  long long tries = int_argument(max_retries, "max_retries");
  check_image_bytes(image_bytes);
  Upload u = upload_of(s, kb_id, doc_id);
  std::string tries_text = text_of(max_retries);
  std::string who = "，kb_id: " + text_of(kb_id) + ", doc_id: " + text_of(doc_id);

  for (long long n = 1; n <= tries; ++n) {
    std::string number = std::to_string(n);
    s.log("info", "尝试上传图片，第 " + number + " 次" + who);
    py::object id;
    bool ended = go_on(
        [&] {
          py::object response = post_within_deadline(s, u, image_bytes);
          response.attr("raise_for_status")();
          py::object reply = response.attr("json")();
          s.log("info", "json_response: " + s.peer_text(text_of(reply)));
          py::object data = get_or(reply, s.data, py::dict());
          py::object uuid = get(data, s.uuid);
          if (truthy(uuid)) id = uuid;
        },
        [&](py::error_already_set& e) {
          s.log("warning", "图片上传失败，第 " + number + " 次尝试，错误: " + s.peer_error(e));
        });
    if (id) {
      s.log("info", "图片上传成功，uuid: " + text_of(id));
      return id;
    }
    if (ended) {
      s.log("warning", "API响应中未找到uuid，第 " + number + " 次尝试");
    } else if (n == tries) {
      s.log("error", "图片上传失败，已重试 " + tries_text + " 次，返回-1");
      return s.failed;
    }
  }
  s.log("info", "图片上传失败，已重试 " + tries_text + " 次，返回-1");
  return s.failed;
}

// Entry `index` (from 1) of a chunk's image list as bytes. An entry that is
// not Base64, or decodes to no bytes at all, stops the run: the error names
// the document, and nothing is uploaded for it.
py::object decoded_image(const State& s, py::handle entry, py::handle document, size_t index) {
  std::string which = "image " + std::to_string(index) + " of document " + text_of(document);
  if (entry.is_none()) raise_text(PyExc_TypeError, which + " is None, not a Base64 text");
  py::object image;
  try {
    image = s.b64decode(entry);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    raise_text(e.type().ptr(), which + " does not decode as Base64: " + text_of(e.value()));
  }
  if (py::len(image) == 0) raise_text(PyExc_ValueError, which + " decodes to no bytes");
  return image;
}

// The first loader document whose node_id equals the chunk's (a missing one
// reads as None on either side). A loader document without a metadata
// mapping has nowhere to record ids, so it pairs with no chunk.
py::object paired_loader_document(const State& s, py::handle loader_docs, py::handle node_id) {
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

py::object save_to_minio(const State& s, py::handle x) {
  double start = now(s, "time");
  py::object minio = s.minio_client();
  if (!truthy(minio.attr("bucket_exists")(s.bucket))) minio.attr("make_bucket")(s.bucket);

  long long images = 0, uploaded = 0, failed = 0;
  py::object loader_result = get(x, s.loader_result);
  py::object loader_docs = truthy(loader_result) ? get(loader_result, s.docs) : py::none();
  if (loader_docs.is_none()) loader_docs = py::list();
  py::object docs = x[s.docs];
  py::object upload = s.upload_image_via_api();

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
      s.log("info", "开始处理文档 " + text_of(named) + " 的 " + std::to_string(count) + " 张图片");
      size_t index = 0;
      for (py::handle entry : entries) {
        py::object image = decoded_image(s, entry, named, ++index);
        py::object id = upload(image, x[s.kb_id], doc_id);
        s.log("debug", "==========> get uuid: " + text_of(id));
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
  double elapsed = now(s, "time") - start;
  s.log("info", "图片上传完成 - 知识库ID: " + text_of(x[s.kb_id]) + ", 总图片数: " + std::to_string(images) +
                      ", 成功上传: " + std::to_string(uploaded) + ", 失败: " + std::to_string(failed) +
                      ", 总耗时: " + seconds_text(elapsed, "%.2f") + "秒");
  return py::reinterpret_borrow<py::object>(x);
}

// At a try's deadline: shut down the sockets of the connections the try
// opened, which wakes the thread waiting on them. A connection that is
// already closed (or still in its TLS handshake) is passed over.
py::object cut_off(py::handle opened) {
  py::str sock("sock");
  for (py::handle connection : opened) {
    py::object socket = py::getattr(connection, sock, py::none());
    if (socket.is_none()) continue;
    go_on([&] { socket.attr("shutdown")(static_cast<int>(SHUT_RDWR)); }, [](py::error_already_set&) {});
  }
  return py::none();
}

// What the deadline classes read. Their methods hold this, not the State
// (the State holds them), and the module only weakly.
struct Deadline {
  ModuleRef module;
  py::object tries;  // per thread: the list of the running try's connections
  py::str watch;
  py::dict pools;    // pool class -> its deadline version (and each version -> itself)
};

// A pool class whose connections, when they connect, join the list of the
// try running on this thread, so that its timer can reach them. Both
// classes keep their base's name, which urllib3 writes into its error texts
// (and so into the log lines the host reads).
py::object deadline_pool(const Deadline& d, py::handle pool) {
  py::object known = get(d.pools, pool);
  if (!known.is_none()) return known;
  py::module_ m = d.module();
  py::object base = pool.attr("ConnectionCls");
  py::object base_connect = base.attr("connect");
  std::string connection_name = utf8(base.attr("__name__"));
  py::object connect = Def(m, "connect")
                           .qualname(connection_name + ".connect")
                           .params({arg("self")})
                           .plain([tries = d.tries, watch = d.watch, base_connect](Args& a) {
                             py::object opened = py::getattr(tries, watch, py::none());
                             if (!opened.is_none()) opened.attr("append")(a[0]);
                             return base_connect(a[0]);
                           });
  py::dict connection_members;
  connection_members["connect"] = connect;
  py::dict pool_members;
  pool_members["ConnectionCls"] = plain_class(m, base.attr("__name__"), py::none(), connection_members, base);
  py::object version = plain_class(m, pool.attr("__name__"), py::none(), pool_members, pool);
  set_item(d.pools, pool, version);
  set_item(d.pools, version, version);
  return version;
}

// Gives a pool manager (the adapter's own, or the one it keeps for a proxy)
// the deadline versions of its pool classes, in a mapping of its own: the
// library's shared mapping stays as it is.
void use_deadline_pools(const Deadline& d, py::handle manager) {
  py::str by_scheme("pool_classes_by_scheme");
  py::dict swapped;
  for (auto item : py::dict(manager.attr(by_scheme))) set_item(swapped, item.first, deadline_pool(d, item.second));
  py::setattr(manager, by_scheme, swapped);
}

// requests' HTTPAdapter, with the deadline pools in every pool manager it
// makes: the direct one and those for proxies (HTTP(S)_PROXY).
py::object deadline_adapter(const py::module_& m, const Deadline& d, py::handle http_adapter) {
  py::object base_init = http_adapter.attr("init_poolmanager");
  py::object base_proxy = http_adapter.attr("proxy_manager_for");
  py::str poolmanager("poolmanager");
  py::dict members;
  members["init_poolmanager"] =
      Def(m, "init_poolmanager")
          .qualname("HTTPAdapter.init_poolmanager")
          .params({arg("self"), varargs("args"), varkw("kwargs")})
          .plain([d, base_init, poolmanager](Args& a) {
            call(base_init, add(py::make_tuple(a[0]), a[1]), a[2]);
            use_deadline_pools(d, a[0].attr(poolmanager));
            return py::none();
          });
  members["proxy_manager_for"] = Def(m, "proxy_manager_for")
                                     .qualname("HTTPAdapter.proxy_manager_for")
                                     .params({arg("self"), arg("proxy"), varkw("proxy_kwargs")})
                                     .plain([d, base_proxy](Args& a) {
                                       py::object manager = call(base_proxy, py::make_tuple(a[0], a[1]), a[2]);
                                       use_deadline_pools(d, manager);
                                       return manager;
                                     });
  return plain_class(m, http_adapter.attr("__name__"), py::none(), members, http_adapter);
}

py::object upload_function(const Ref<State>& s, py::module_& m) {
  return Def(m, "_upload_image_via_api")
      .params({arg("image_bytes"), arg("kb_id"), arg("doc_id"), arg("max_retries", "", py::int_(3))})
      .plain([s](Args& a) { return upload_image(*s, a[0], a[1], a[2], a[3]); });
}

}  // namespace

void define_images(py::module_& m, const Ref<State>& s) {
  s->tries = s->local();
  Deadline d{ModuleRef(m), s->tries, s->watch, py::dict()};
  s->deadline_adapter = deadline_adapter(m, d, m.attr("HTTPAdapter"));
  s->cut_off = Def(m, "_cut_off").params({arg("opened")}).plain([](Args& a) { return cut_off(a[0]); });

  publish(m, "_upload_image_via_api", upload_function(s, m));
  publish(m, "_save_to_minio",
          Def(m, "_save_to_minio").params({arg("x")}).plain([s](Args& a) { return save_to_minio(*s, a[0]); }));
  publish(m, "save_to_minio", m.attr("RunnableLambda")(m.attr("_save_to_minio")));
}

}  // namespace corvane::nodevault
