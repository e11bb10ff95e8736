#pragma once

// Page content passed over a block of 64 bytes at a time. The bytes that
// give markup its structure ("<", ">" and both quotes) are found with
// vector compares, a read buffer at a time, and kept as bit masks; the walk
// then visits only their positions. Which bytes of a tag lie inside
// double-quoted values follows from the masks by a running exclusive-or,
// so a start tag costs a few steps however many attributes it has.

#include "drawio/block_index.h"
#include "drawio/block_masks.h"
#include "drawio/byte_source.h"
#include "drawio/skip_markup.h"

namespace pagecast::drawio {

// SkipContentBytes, a block at a time (without the block path in the
// build or on the machine, SkipContentBytes itself): the same outcome, the same
// place in the stream afterwards and the same reads, for every input. Comments,
// CDATA sections and processing instructions, rare in pages, are read by
// SkipConstruct.
Status SkipContentBlocks(ByteSource& src, OpenElements& open,
                         BlockIndex& index);

}  // namespace pagecast::drawio
