// Keeps the surfaces library non-empty while its areas are still arriving.
namespace vuo { int surfaces_anchor = 0; }
