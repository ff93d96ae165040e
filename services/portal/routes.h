#pragma once

namespace quillet::quillet_portal {

struct Portal;

// The portal's route table, in its order; the catch-all comes last.
void register_routes(Portal& portal);

}  // namespace quillet::quillet_portal
