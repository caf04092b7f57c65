// Images of image chunks to the image upload service; the ids it returns are
// recorded on the chunk and on the loader document of the same node.
#include <cstdio>

#include "nodevault/nodevault.h"

namespace corvane::nodevault {

namespace {

// Bounds of one upload try, in seconds, unless the upload settings give
// "connect_timeout" / "read_timeout": a stalled service must not hold the
// ingestion run forever.
constexpr double kConnectTimeout = 10.0;
constexpr double kReadTimeout = 60.0;

const char* const kFailed = "-1";

struct UploadRequest {
  py::object url, headers, fields, timeout;
};

UploadRequest upload_request(const py::module_& self, py::handle kb_id, py::handle doc_id) {
  py::object settings = global(self, "qor_service_config");
  py::object host = get(settings, "qor_host");
  py::object path = get(settings, "extractor-files-upload");
  py::object token = get(settings, "default_token");
  UploadRequest r;
  r.url = py::str(text_of(host) + text_of(path));
  py::dict headers;
  if (!token.is_none()) headers["qor-api-key"] = token;
  r.headers = headers;
  py::dict fields;
  fields["knowledgeBaseId"] = py::str(text_of(kb_id));
  if (!doc_id.is_none()) fields["documentId"] = py::str(text_of(doc_id));
  r.fields = fields;
  r.timeout = py::make_tuple(get(settings, "connect_timeout", py::float_(kConnectTimeout)),
                             get(settings, "read_timeout", py::float_(kReadTimeout)));
  return r;
}

py::object upload_image(const py::module_& self, py::handle image_bytes, py::handle kb_id, py::handle doc_id,
                        py::handle max_retries) {
  py::object tries_object = py::reinterpret_steal<py::object>(PyNumber_Index(max_retries.ptr()));
  if (!tries_object) throw py::error_already_set();
  long long tries = tries_object.cast<long long>();
  UploadRequest request = upload_request(self, kb_id, doc_id);
  std::string tries_text = text_of(max_retries);
  std::string who = "，kb_id: " + text_of(kb_id) + ", doc_id: " + text_of(doc_id);
  py::object post = global(self, "requests").attr("post");
  py::object byte_stream = global(self, "BytesIO");

  for (long long n = 1; n <= tries; ++n) {
    std::string number = std::to_string(n);
    log(self, "info", "尝试上传图片，第 " + number + " 次" + who);
    try {
      // A fresh stream per try: every try sends the whole image from its
      // first byte.
      py::dict files;
      files["file"] = py::make_tuple(py::str("image.png"), byte_stream(image_bytes), py::str("image/png"));
      py::object response = post(request.url, py::arg("headers") = request.headers, py::arg("data") = request.fields,
                                 py::arg("files") = files, py::arg("timeout") = request.timeout);
      response.attr("raise_for_status")();
      py::object reply = response.attr("json")();
      log(self, "info", "json_response: " + text_of(reply));
      py::object data = reply.attr("get")(py::str("data"), py::dict());
      py::object uuid = data.attr("get")(py::str("uuid"));
      if (truthy(uuid)) {
        log(self, "info", "图片上传成功，uuid: " + text_of(uuid));
        return uuid;
      }
      log(self, "warning", "API响应中未找到uuid，第 " + number + " 次尝试");
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      log(self, "warning", "图片上传失败，第 " + number + " 次尝试，错误: " + text_of(e.value()));
      if (n == tries) {
        log(self, "error", "图片上传失败，已重试 " + tries_text + " 次，返回-1");
        return py::str(kFailed);
      }
    }
  }
  log(self, "info", "图片上传失败，已重试 " + tries_text + " 次，返回-1");
  return py::str(kFailed);
}

// The first loader document whose node_id equals the chunk's (a missing one
// reads as None on either side). A loader document without a metadata
// mapping has nowhere to record ids, so it pairs with no chunk.
py::object paired_loader_document(py::handle loader_docs, py::handle node_id) {
  for (py::handle doc : loader_docs) {
    py::object metadata = py::getattr(doc, "metadata", py::none());
    if (!PyDict_Check(metadata.ptr())) continue;
    if (equal(get(metadata, "node_id"), node_id)) return py::reinterpret_borrow<py::object>(doc);
  }
  return py::object();
}

std::string seconds_text(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return buffer;
}

py::object save_to_minio(const py::module_& self, py::handle x) {
  py::object clock = global(self, "time").attr("time");
  double start = clock().cast<double>();
  py::object minio = global(self, "minio_client");
  py::str bucket("qor-public");
  if (!truthy(minio.attr("bucket_exists")(bucket))) minio.attr("make_bucket")(bucket);

  long long images = 0, uploaded = 0, failed = 0;
  py::object loader_result = get(x, "loader_result");
  py::object loader_docs = truthy(loader_result) ? get(loader_result, "docs") : py::none();
  if (loader_docs.is_none()) loader_docs = py::list();
  py::object docs = x[py::str("docs")];
  py::object upload = global(self, "_upload_image_via_api");
  py::object b64decode = global(self, "b64decode");
  py::str image_key("image"), image_url_key("image_url"), failed_marker(kFailed);

  for (py::handle chunk : docs) {
    py::object metadata = chunk.attr("metadata");
    if (!equal(get(metadata, "doc_content_type"), py::str("image"))) continue;
    py::list ids;
    py::object entries = get(metadata, "image");
    if (truthy(entries)) {
      Py_ssize_t count = py::len(entries);
      images += count;
      log(self, "info", "开始处理文档 " + text_of(get(metadata, "doc_file_id", py::str("unknown"))) + " 的 " +
                            std::to_string(count) + " 张图片");
      py::object doc_id = get(metadata, "doc_file_id");
      for (py::handle entry : entries) {
        py::object image = b64decode(entry);
        py::object id = upload(image, x[py::str("kb_id")], doc_id);
        log(self, "debug", "==========> get uuid: " + text_of(id));
        if (!id.is_none() && !equal(id, failed_marker)) {
          ids.append(id);
          ++uploaded;
        } else {
          ++failed;
        }
      }
      if (PyObject_DelItem(metadata.ptr(), image_key.ptr()) < 0) throw py::error_already_set();
    }
    py::object loader_doc = paired_loader_document(loader_docs, get(metadata, "node_id"));
    metadata[image_url_key] = ids;
    if (loader_doc) {
      // The loader document gets the same ids in a list of its own.
      py::object copy = py::reinterpret_steal<py::object>(PySequence_List(ids.ptr()));
      if (!copy) throw py::error_already_set();
      loader_doc.attr("metadata")[image_url_key] = copy;
    }
  }
  double elapsed = clock().cast<double>() - start;
  log(self, "info", "图片上传完成 - 知识库ID: " + text_of(x[py::str("kb_id")]) + ", 总图片数: " + std::to_string(images) +
                        ", 成功上传: " + std::to_string(uploaded) + ", 失败: " + std::to_string(failed) +
                        ", 总耗时: " + seconds_text(elapsed) + "秒");
  return py::reinterpret_borrow<py::object>(x);
}

}  // namespace

void define_images(py::module_& m) {
  py::module_ self = m;
  m.attr("_upload_image_via_api") =
      Def(m, "_upload_image_via_api")
          .params({arg("image_bytes"), arg("kb_id"), arg("doc_id"), arg("max_retries", "", py::int_(3))})
          .plain([self](Args& a) { return upload_image(self, a[0], a[1], a[2], a[3]); });
  m.attr("_save_to_minio") =
      Def(m, "_save_to_minio").params({arg("x")}).plain([self](Args& a) { return save_to_minio(self, a[0]); });
  m.attr("save_to_minio") = m.attr("RunnableLambda")(m.attr("_save_to_minio"));
}

}  // namespace corvane::nodevault
