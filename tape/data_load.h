// "Nahrej zbytek": read the data block that the header in HeaderBytes announces.
#pragma once

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kButton5Caption = "Nahrej zbytek";

void Button5Click(DecoderSession& s, WindowOps& w);

}  // namespace vesko
