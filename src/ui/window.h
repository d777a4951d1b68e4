// Building blocks shared by the interface's windows.
#pragma once

#include <utility>

#include <QLabel>
#include <QSize>
#include <QVBoxLayout>
#include <QWidget>

namespace ui {

// A top-level window titled "Vantry-Desktop", of the given initial size (it
// grows to what its content needs).
QWidget* newWindow(const char* objectName, QSize size);

// The standard frame: a white background, padded 16 at the top and bottom
// and 8 at the sides, holding a vertical box for the window's elements.
std::pair<QWidget*, QVBoxLayout*> standardFrame();

// Centres the window on its screen, shows it and gives it the focus.
void showCentred(QWidget* w);

// Text styles: heading (black, 18, bold), body (black), error (red, bold).
QLabel* heading(const QString& text);
QLabel* body(const QString& text);
QLabel* errorText(const QString& text, bool bold = true);

}  // namespace ui
