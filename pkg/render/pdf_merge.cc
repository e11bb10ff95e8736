#include "render/pdf_merge.h"

#include <memory>
#include <qpdf/qpdf-c.h>

namespace pagecast::render {

using drawio::Error;
using drawio::Result;
using drawio::TextError;

namespace {

// qpdf's C interface, which reports errors as values; its C++ headers do
// not build with every compiler the project is checked with.
struct QpdfFree {
  void operator()(qpdf_data q) const { qpdf_cleanup(&q); }
};
using Qpdf = std::unique_ptr<std::remove_pointer_t<qpdf_data>, QpdfFree>;

// Silencing keeps qpdf's messages off stderr; an error is still recorded on the handle, where
// Failure reads it.
Qpdf NewQpdf() {
  Qpdf q(qpdf_init());
  qpdf_silence_errors(q.get());
  qpdf_set_suppress_warnings(q.get(), QPDF_TRUE);
  return q;
}

Error Failure(qpdf_data q, const std::string& what,
              const std::string& step = "joining the PDF pages") {
  std::string text = step + ": " + what;
  if (qpdf_has_error(q) != QPDF_FALSE) {
    text += ": ";
    text += qpdf_get_error_full_text(q, qpdf_get_error(q));
  }
  return TextError(text);
}

// `xml` as the attachment diagram.xml: an embedded file stream, the
// Filespec dictionary that names it, and the document's EmbeddedFiles name
// tree.
void Attach(qpdf_data q, const std::string& xml) {
  const qpdf_oh stream = qpdf_oh_new_stream(q);
  // The two nulls stand for the filter and its parameters: the XML is handed over as plain,
  // unfiltered bytes.
  qpdf_oh_replace_stream_data(
      q, stream, reinterpret_cast<const unsigned char*>(xml.data()), xml.size(),
      qpdf_oh_new_null(q), qpdf_oh_new_null(q));
  const qpdf_oh streamDict = qpdf_oh_get_dict(q, stream);
  qpdf_oh_replace_key(q, streamDict, "/Type",
                      qpdf_oh_new_name(q, "/EmbeddedFile"));
  qpdf_oh_replace_key(q, streamDict, "/Subtype",
                      qpdf_oh_new_name(q, "/application/vnd.jgraph.mxfile"));
  const qpdf_oh params = qpdf_oh_new_dictionary(q);
  qpdf_oh_replace_key(
      q, params, "/Size",
      qpdf_oh_new_integer(q, static_cast<long long>(xml.size())));
  qpdf_oh_replace_key(q, streamDict, "/Params", params);

  const qpdf_oh ef = qpdf_oh_new_dictionary(q);
  qpdf_oh_replace_key(q, ef, "/F", stream);
  const qpdf_oh fileSpec = qpdf_oh_new_dictionary(q);
  qpdf_oh_replace_key(q, fileSpec, "/Type", qpdf_oh_new_name(q, "/Filespec"));
  qpdf_oh_replace_key(q, fileSpec, "/F",
                      qpdf_oh_new_unicode_string(q, "diagram.xml"));
  qpdf_oh_replace_key(q, fileSpec, "/UF",
                      qpdf_oh_new_unicode_string(q, "diagram.xml"));
  qpdf_oh_replace_key(q, fileSpec, "/EF", ef);

  // A name tree's array alternates key and value, so the name is followed by its Filespec, which
  // goes in as an indirect reference. With one entry, a single node serves as the whole tree.
  const qpdf_oh names = qpdf_oh_new_array(q);
  qpdf_oh_append_item(q, names, qpdf_oh_new_unicode_string(q, "diagram.xml"));
  qpdf_oh_append_item(q, names, qpdf_make_indirect_object(q, fileSpec));
  const qpdf_oh tree = qpdf_oh_new_dictionary(q);
  qpdf_oh_replace_key(q, tree, "/Names", names);
  const qpdf_oh catalogNames = qpdf_oh_new_dictionary(q);
  qpdf_oh_replace_key(q, catalogNames, "/EmbeddedFiles", tree);
  qpdf_oh_replace_key(q, qpdf_get_root(q), "/Names", catalogNames);
}

}  // namespace

Result<std::string> MergePdfs(const std::vector<std::string>& parts,
                              const std::string& attachment) {
  if (parts.size() == 1 && attachment.empty()) {
    return {parts[0], {}};
  }
  Qpdf out = NewQpdf();
  // qpdf's return code is a set of bits; testing QPDF_ERRORS alone lets a result with mere
  // warnings through.
  if ((qpdf_empty_pdf(out.get()) & QPDF_ERRORS) != 0) {
    return {{}, Failure(out.get(), "a new document")};
  }
  // The prints must live until the result is written: pages are copied
  // from them lazily.
  std::vector<Qpdf> prints;
  for (size_t i = 0; i < parts.size(); ++i) {
    Qpdf in = NewQpdf();
    const std::string name = "print " + std::to_string(i + 1);
    if ((qpdf_read_memory(in.get(), name.c_str(), parts[i].data(),
                          parts[i].size(), nullptr) &
         QPDF_ERRORS) != 0) {
      return {{}, Failure(in.get(), name)};
    }
    const int pages = qpdf_get_num_pages(in.get());
    if (pages < 0) {
      return {{}, Failure(in.get(), name)};
    }
    for (int p = 0; p < pages; ++p) {
      const qpdf_oh page = qpdf_get_page_n(in.get(), static_cast<size_t>(p));
      // QPDF_FALSE appends instead of prepending, so the pages keep the order of the parts.
      if ((qpdf_add_page(out.get(), in.get(), page, QPDF_FALSE) &
           QPDF_ERRORS) != 0) {
        return {{}, Failure(out.get(), name)};
      }
    }
    prints.push_back(std::move(in));
  }
  qpdf_set_info_key(out.get(), "/Creator", "diagrams.net");
  qpdf_set_info_key(out.get(), "/Producer", "pagecast-render");
  if (!attachment.empty()) {
    Attach(out.get(), attachment);
    // The object calls in Attach return no error code; a failure among them shows on the handle,
    // so one check after the call covers them.
    if (qpdf_has_error(out.get()) != QPDF_FALSE) {
      return {{}, Failure(out.get(), "the attachment")};
    }
  }
  if ((qpdf_init_write_memory(out.get()) & QPDF_ERRORS) != 0) {
    return {{}, Failure(out.get(), "writing")};
  }
  qpdf_set_object_stream_mode(out.get(), qpdf_o_generate);
  if ((qpdf_write(out.get()) & QPDF_ERRORS) != 0) {
    return {{}, Failure(out.get(), "writing")};
  }
  // The buffer belongs to the handle and goes with it when `out` is destroyed, hence the copy into
  // a string.
  const unsigned char* buffer = qpdf_get_buffer(out.get());
  return {std::string(reinterpret_cast<const char*>(buffer),
                      qpdf_get_buffer_length(out.get())),
          {}};
}

Result<std::string> WithPdfInfo(const std::string& pdf, const std::string& key,
                                const std::string& value) {
  Qpdf q = NewQpdf();
  if ((qpdf_read_memory(q.get(), "the output", pdf.data(), pdf.size(),
                        nullptr) &
       QPDF_ERRORS) != 0) {
    return {{}, Failure(q.get(), "the output", "recording " + key)};
  }
  qpdf_set_info_key(q.get(), key.c_str(), value.c_str());
  if ((qpdf_init_write_memory(q.get()) & QPDF_ERRORS) != 0) {
    return {{}, Failure(q.get(), "writing", "recording " + key)};
  }
  // The same bytes for the same document: no identifier from the clock.
  qpdf_set_deterministic_ID(q.get(), QPDF_TRUE);
  qpdf_set_object_stream_mode(q.get(), qpdf_o_generate);
  if ((qpdf_write(q.get()) & QPDF_ERRORS) != 0) {
    return {{}, Failure(q.get(), "writing", "recording " + key)};
  }
  const unsigned char* buffer = qpdf_get_buffer(q.get());
  std::string out(reinterpret_cast<const char*>(buffer),
                  qpdf_get_buffer_length(q.get()));
  // A damaged document is repaired as it is read, but its information
  // may still not hold the entry (one that is no dictionary): read back.
  if (auto back = PdfInfo(out, key); back.err || back.value != value) {
    return {{},
            TextError("recording " + key +
                      ": the PDF's information does not hold it")};
  }
  return {std::move(out), {}};
}

Result<std::string> PdfInfo(const std::string& pdf, const std::string& key) {
  Qpdf q = NewQpdf();
  if ((qpdf_read_memory(q.get(), "the file", pdf.data(), pdf.size(), nullptr) &
       QPDF_ERRORS) != 0) {
    return {{}, Failure(q.get(), "the file", "reading " + key)};
  }
  const char* value = qpdf_get_info_key(q.get(), key.c_str());
  if (value == nullptr) {
    return {{}, TextError("no " + key + " in the PDF's information")};
  }
  return {value, {}};
}

}  // namespace pagecast::render
