#pragma once
// The Unicode word-character test shared by the word rules of models and the assistant.

namespace vuo {

// A letter (Unicode Alphabetic) or a number (Nd, Nl, No).
bool alphanumeric(char32_t cp);

}  // namespace vuo
