// The loaders a configuration may name: display name to class name.
#include "ingestors/ingestors.h"

namespace corvane::ingestors {

namespace {

// Builds the Python dict that maps each loader's display name to its class name. The pairs sit in
// a constant array of C strings, and loader_name_table copies them into a fresh dict on every
// call, so a caller may change its copy without touching the next one.
struct Row {
  const char* display_name;
  const char* class_name;
};

// In this order; two display names share TessalyPDFLoader.
const Row kLoaderNames[] = {
    {"通用md(txt)解析器", "TextLoader"},
    {"通用pdf解析器", "TessalyGeneralPDFLoader"},
    {"pdf解析器(图片、表格增强版)", "TessalyPDFLoader"},
    {"通用docx(doc)解析器", "TessalyDocLoader"},
    {"docx(doc)增强解析器", "TessalyDocxLoader"},
    {"通用pptx(ppt)解析器", "TessalyPPTLoader"},
    {"通用pptx(ppt)全文本解析器", "TessalyPPTLoaderWholepage"},
    {"docx(doc)图文混合解析器", "TessalyDocMixedLoader"},
    {"pptx(ppt)图文混合解析器", "TessalyPPTMixedLoader"},
    {"通用xlsx(xls)解析器", "UnstructuredExcelLoader"},
    {"xlsx解析器表格增强版", "TessalyXlsxLoader"},
    {"通用csv解析器", "TessalyCSVLoader"},
    {"通用html解析器", "BSHTMLLoader"},
    {"通用eml解析器", "UnstructuredEmailLoader"},
    {"通用conllu解析器", "CoNLLULoader"},
    {"通用json解析器", "JSONLoader"},
    {"Quorvalpdf解析器", "QuorvalPdfLoader"},
    {"表格识别pdf解析器", "TessalyPDFLoader"},
    {"通用图片解析器", "TessalyImageLoader"},
    {"AsyncChromiumLoader", "AsyncChromiumLoader"},
    {"AsyncHtmlLoader", "AsyncHtmlLoader"},
};

}  // namespace

py::dict loader_name_table() {
  py::dict table;
  // Display names are the keys, so they must stay distinct: a repeated one would keep its first
  // position but take the later class name.
  for (const Row& row : kLoaderNames) set_item(table, to_str(row.display_name), to_str(row.class_name));
  return table;
}

}  // namespace corvane::ingestors
