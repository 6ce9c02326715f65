// "Nahrej zbytek": read the data block that the header in HeaderBytes announces.
#pragma once

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

void Button5Click(DecoderSession& s, WindowOps& w);

}  // namespace vesko
