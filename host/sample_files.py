"""Sample files for document ingestion, made here rather than taken from
anywhere: a Markdown note, a text that is not UTF-8 (GB18030), an HTML page,
a CSV table, a JSON record, a CoNLL-U sentence, a one-page PDF with a
standard font, a Word file as a zip of its XML parts and a spreadsheet.

`write_samples(directory)` writes them all and returns their paths by kind;
`python host/sample_files.py DIR` does the same from the command line.
"""
import json
import pathlib
import sys
import zipfile

MARKDOWN = """# Corvane ingestion

Corvane loads files, splits them into chunks and stamps each chunk.

## Loaders

A loader is chosen by the run configuration or by the file's extension.
"""

# Long enough for the encoding detector to tell GB18030 from single-byte
# encodings.
CHINESE_TEXT = ("文档先由加载器读取，再切分成块，每一块都带有编号和来源。"
                "向量数据库按块保存文档，检索时再按相似度找回这些块。"
                "加载器可以由运行配置指定，也可以按文件的扩展名自动选择。\n") * 3

HTML = """<html><head><title>Ingestion notes</title></head>
<body><h1>Ingestion notes</h1><p>Web pages are cleaned of their markup.</p>
<script>var ignored = 1;</script><p>Only the text stays.</p></body></html>
"""

CSV_ROWS = [["city", "population"], ["Tessaly", "120000"], ["Quorval", "87000"]]

JSON_RECORD = {"title": "release", "items": ["loaders", "splitters"], "version": 2}

CONLLU = """# sent_id = 1
# text = Corvane splits documents.
1\tCorvane\tCorvane\tPROPN\t_\t_\t2\tnsubj\t_\t_
2\tsplits\tsplit\tVERB\t_\t_\t0\troot\t_\t_
3\tdocuments\tdocument\tNOUN\t_\t_\t2\tobj\t_\tSpaceAfter=No
4\t.\t.\tPUNCT\t_\t_\t2\tpunct\t_\t_

"""

PDF_LINES = ["Corvane sample PDF", "Chunks keep their source.", "Page one of one."]

DOCX_PARAGRAPHS = ["Corvane sample document", "Loaders read Word files.", "Each paragraph is text."]

SHEET_ROWS = [["name", "role", "team"]] + [[f"person {i}", "engineer" if i % 2 else "analyst", f"team {i % 3}"]
                                           for i in range(1, 41)]


def pdf_bytes(lines) -> bytes:
    """A one-page PDF showing `lines` (ASCII) in Helvetica."""
    def literal(text):
        return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"

    shown = " T* ".join(f"{literal(line)} Tj" for line in lines)
    stream = f"BT /F1 12 Tf 16 TL 72 720 Td {shown} ET".encode("ascii")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def write_docx(path, paragraphs) -> None:
    """A Word file: the three XML parts a reader needs, zipped."""
    ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    body = "".join(f"<w:p><w:r><w:t>{p}</w:t></w:r></w:p>" for p in paragraphs)
    parts = {
        "[Content_Types].xml":
            '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
            'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
            'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName='
            '"/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.'
            'document.main+xml"/></Types>',
        "_rels/.rels":
            '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
            '2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/'
            '2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
        "word/document.xml":
            f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{ns}"><w:body>{body}</w:body></w:document>',
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), text)


def write_xlsx(path, rows) -> None:
    from openpyxl import Workbook

    book = Workbook()
    sheet = book.active
    sheet.title = "staff"
    for row in rows:
        sheet.append(row)
    book.save(path)


def write_samples(directory) -> dict:
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    paths = {kind: directory / name for kind, name in [
        ("md", "notes.md"), ("txt", "chinese_gb18030.txt"), ("html", "page.html"), ("csv", "cities.csv"),
        ("json", "release.json"), ("conllu", "sentence.conllu"), ("pdf", "sample.pdf"), ("docx", "sample.docx"),
        ("xlsx", "staff.xlsx")]}
    paths["md"].write_text(MARKDOWN, encoding="utf-8")
    paths["txt"].write_bytes(CHINESE_TEXT.encode("gb18030"))
    paths["html"].write_text(HTML, encoding="utf-8")
    paths["csv"].write_text("\n".join(",".join(row) for row in CSV_ROWS) + "\n", encoding="utf-8")
    paths["json"].write_text(json.dumps(JSON_RECORD), encoding="utf-8")
    paths["conllu"].write_text(CONLLU, encoding="utf-8")
    paths["pdf"].write_bytes(pdf_bytes(PDF_LINES))
    write_docx(paths["docx"], DOCX_PARAGRAPHS)
    write_xlsx(paths["xlsx"], SHEET_ROWS)
    return {kind: str(path) for kind, path in paths.items()}


if __name__ == "__main__":
    for kind, path in write_samples(sys.argv[1] if len(sys.argv) > 1 else ".").items():
        print(kind, path)
