#include "pkg/render/pdf_merge.h"

#include <exception>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace pagecast::render {

using drawio::Result;
using drawio::TextError;

Result<std::string> MergePdfs(const std::vector<std::string>& parts,
                              const std::string& attachment) {
  if (parts.size() == 1 && attachment.empty()) {
    return {parts[0], {}};
  }
  // qpdf reports failures by exception; none leaves this function.
  try {
    QPDF out;
    out.emptyPDF();
    out.setSuppressWarnings(true);
    QPDFPageDocumentHelper pages(out);
    // The sources must live until the result is written.
    std::vector<std::unique_ptr<QPDF>> sources;
    for (size_t i = 0; i < parts.size(); ++i) {
      auto in = std::make_unique<QPDF>();
      in->setSuppressWarnings(true);
      const std::string name = "print " + std::to_string(i + 1);
      in->processMemoryFile(name.c_str(), parts[i].data(), parts[i].size());
      for (QPDFPageObjectHelper& page :
           QPDFPageDocumentHelper(*in).getAllPages()) {
        pages.addPage(page, false);
      }
      sources.push_back(std::move(in));
    }
    QPDFObjectHandle info =
        out.makeIndirectObject(QPDFObjectHandle::newDictionary());
    info.replaceKey("/Creator",
                    QPDFObjectHandle::newUnicodeString("diagrams.net"));
    info.replaceKey("/Producer",
                    QPDFObjectHandle::newUnicodeString("pagecast-render"));
    out.getTrailer().replaceKey("/Info", info);
    if (!attachment.empty()) {
      QPDFEFStreamObjectHelper stream =
          QPDFEFStreamObjectHelper::createEFStream(out, attachment);
      stream.setSubtype("application/vnd.jgraph.mxfile");
      QPDFFileSpecObjectHelper spec =
          QPDFFileSpecObjectHelper::createFileSpec(out, "diagram.xml", stream);
      QPDFEmbeddedFileDocumentHelper(out).replaceEmbeddedFile("diagram.xml",
                                                              spec);
    }
    QPDFWriter writer(out);
    writer.setOutputMemory();
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.write();
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return {std::string(reinterpret_cast<const char*>(buffer->getBuffer()),
                        buffer->getSize()),
            {}};
  } catch (const std::exception& e) {
    return {{}, TextError(std::string("joining the PDF pages: ") + e.what())};
  }
}

}  // namespace pagecast::render
