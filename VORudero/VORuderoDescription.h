#pragma once
#include <string>

// Turns a session status code into the text shown as a tile's caption.
class VORuderoDescription {
public:
    // The "DesStrings" text of a code; empty for codes without a text (-11, -17, unknown).
    static std::string localizedDescriptionWithCode(int code);
};
