#pragma once
// The executable's file version for the window caption.

#include <QByteArray>

// The "FileVersion" text in the version block of the file at FileName, as
// stored, or "0.0.0.0" when it has none. Reports nothing and raises nothing.
QByteArray FileVersionText(const QByteArray& FileName);

// Version holds the shortened "FileVersion" of the file at FileName, or "0"
// when it has none. Reports nothing and raises nothing.
void GetFileVersion(const QByteArray& FileName, QByteArray& Version);

// Text with every "0." removed in one left-to-right scan; what a removal
// brings together is not looked at again ("00.." gives "0.").
QByteArray RemoveZeroDots(const QByteArray& Text);
