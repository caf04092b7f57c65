// Images of image chunks to the image upload service; the ids it returns are
// recorded on the chunk and on the loader document of the same node.
//
// Faults the step is built for: a service that answers slowly, trickles or
// hangs (each try is bounded as a whole, also through a proxy, by the
// package's one HTTP deadline: shared/http_call.h), a step run again after a
// later failure (ids already recorded are kept), images that decode to
// nothing (the run stops, nothing empty is uploaded) and credentials in the
// upload settings (never written to the log).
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

double now(const State& s) { return s.time().attr("time")().cast<double>(); }

// One upload as the settings describe it, checked before the first try.
struct Upload {
  py::object url, headers, fields, timeout;
};

// A timeout setting, checked: a number of seconds above 0 (the default when
// absent). It is handed to requests as given, so its error texts read as
// the settings do.
py::object timeout_setting(py::handle settings, py::handle key, double fallback) {
  py::object value = find(settings, key);
  if (!value) return py::float_(fallback);
  if (!positive_seconds(value))
    raise(PyExc_ValueError, "the upload setting \"" + utf8(key) + "\" must be a number of seconds above 0, not " +
                                text_of(py::repr(value)));
  return value;
}

Upload upload_of(const State& s, py::handle kb_id, py::handle doc_id) {
  py::object settings = s.qor_service_config();
  if (settings.is_none())
    raise(PyExc_AttributeError,
          "no upload settings: the configuration section \"service\" has no \"qor_service\" entry");
  py::object connect_value = timeout_setting(settings, s.connect_timeout, kConnectTimeout);
  py::object read_value = timeout_setting(settings, s.read_timeout, kReadTimeout);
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
  return u;
}

// One POST through requests, bounded as a whole by the shared deadline
// (connect plus read timeout): a reply that trickles in is cut off there
// and the try fails with requests' ReadTimeout. Returns the response.
py::object post_image(const State& s, const Upload& u, py::handle image_bytes) {
  // A fresh stream per try: every try sends the whole image from its first
  // byte.
  py::dict files;
  set_item(files, s.file, py::make_tuple(s.file_name, s.BytesIO(image_bytes), s.content_type));
  py::dict kwargs;
  kwargs["headers"] = u.headers;
  kwargs["data"] = u.fields;
  kwargs["files"] = files;
  kwargs["timeout"] = u.timeout;
  // requests is read per call, so a host that replaces it is heard.
  py::object requests = s.requests();
  try {
    return s.http.request(requests, "POST", u.url, kwargs);
  } catch (const ReplyRefused& refused) {
    // A failed try, as a failed status is.
    raise_with(requests.attr("exceptions").attr("HTTPError"), to_str(refused.what()));
  }
}

// The bytes to upload: a bytes-like object that holds at least one byte.
void check_image_bytes(py::handle image_bytes) {
  if (!PyObject_CheckBuffer(image_bytes.ptr()))
    raise(PyExc_TypeError, std::string("image_bytes must be bytes, not ") + type_name(image_bytes));
  if (py::len(image_bytes) == 0) raise(PyExc_ValueError, "image_bytes is empty: an image has at least one byte");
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
    log_line(s.logger, "info", capped("尝试上传图片，第 " + number + " 次" + who));
    py::object id;
    bool ended = go_on(
        [&] {
          py::object response = post_image(s, u, image_bytes);
          response.attr("raise_for_status")();
          py::object reply = response.attr("json")();
          log_line(s.logger, "info", capped("json_response: " + s.peer_text(text_of(reply))));
          py::object data = get_or(reply, s.data, py::dict());
          py::object uuid = get(data, s.uuid);
          if (truthy(uuid)) id = uuid;
        },
        [&](py::error_already_set& e) {
          log_line(s.logger, "warning", capped("图片上传失败，第 " + number + " 次尝试，错误: " + s.peer_error(e)));
        });
    if (id) {
      log_line(s.logger, "info", capped("图片上传成功，uuid: " + text_of(id)));
      return id;
    }
    if (ended) {
      log_line(s.logger, "warning", "API响应中未找到uuid，第 " + number + " 次尝试");
    } else if (n == tries) {
      log_line(s.logger, "error", "图片上传失败，已重试 " + tries_text + " 次，返回-1");
      return s.failed;
    }
  }
  log_line(s.logger, "info", "图片上传失败，已重试 " + tries_text + " 次，返回-1");
  return s.failed;
}

// Entry `index` (from 1) of a chunk's image list as bytes. An entry that is
// not Base64, or decodes to no bytes at all, stops the run: the error names
// the document, and nothing is uploaded for it.
py::object decoded_image(const State& s, py::handle entry, py::handle document, size_t index) {
  std::string which = "image " + std::to_string(index) + " of document " + text_of(document);
  if (entry.is_none()) raise(PyExc_TypeError, which + " is None, not a Base64 text");
  py::object image;
  try {
    image = s.b64decode(entry);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    raise(e.type().ptr(), which + " does not decode as Base64: " + text_of(e.value()));
  }
  if (py::len(image) == 0) raise(PyExc_ValueError, which + " decodes to no bytes");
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
  double start = now(s);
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
      log_line(s.logger, "info", capped("开始处理文档 " + text_of(named) + " 的 " + std::to_string(count) + " 张图片"));
      size_t index = 0;
      for (py::handle entry : entries) {
        py::object image = decoded_image(s, entry, named, ++index);
        py::object id = upload(image, x[s.kb_id], doc_id);
        log_line(s.logger, "debug", capped("==========> get uuid: " + text_of(id)));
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
  double elapsed = now(s) - start;
  log_line(s.logger, "info",
           capped("图片上传完成 - 知识库ID: " + text_of(x[s.kb_id]) + ", 总图片数: " + std::to_string(images) +
                  ", 成功上传: " + std::to_string(uploaded) + ", 失败: " + std::to_string(failed) +
                  ", 总耗时: " + seconds_text(elapsed, "%.2f") + "秒"));
  return py::reinterpret_borrow<py::object>(x);
}

py::object upload_function(const Ref<State>& s, py::module_& m) {
  return Def(m, "_upload_image_via_api")
      .params({arg("image_bytes"), arg("kb_id"), arg("doc_id"), arg("max_retries", "", py::int_(3))})
      .plain([s](Args& a) {
        auto [image_bytes, kb_id, doc_id, max_retries] = a.take<4>();
        return upload_image(*s, image_bytes, kb_id, doc_id, max_retries);
      });
}

}  // namespace

void define_images(py::module_& m, const Ref<State>& s) {
  publish(m, "_upload_image_via_api", upload_function(s, m));
  publish(m, "_save_to_minio", Def(m, "_save_to_minio").params({arg("x")}).plain([s](Args& a) {
    auto [x] = a.take<1>();
    return save_to_minio(*s, x);
  }));
  publish(m, "save_to_minio", m.attr("RunnableLambda")(m.attr("_save_to_minio")));
}

}  // namespace corvane::nodevault
