#pragma once

#include <QString>

// Colours and the figure font of the thickness gauge. Inline style sheets take them
// through QString::arg; the window's own sheet spells the same values out.
inline const QString kTgBorder = QStringLiteral("#23272d");
inline const QString kTgInputBg = QStringLiteral("#0f1216");
inline const QString kTgCardBg = QStringLiteral("#171b20");
inline const QString kTgText = QStringLiteral("#e7eaee");
inline const QString kTgTextSecondary = QStringLiteral("#8b949f");
inline const QString kTgTextMuted = QStringLiteral("#7d8792");
inline const QString kTgTextFaint = QStringLiteral("#6c757f");
inline const QString kTgAccent = QStringLiteral("#57a9f0");
inline const QString kTgGood = QStringLiteral("#45c48c");
inline const QString kTgWarn = QStringLiteral("#d7b681");
inline const QString kTgBad = QStringLiteral("#f2666e");
inline const QString kTgMonoFamily = QStringLiteral("Consolas, 'DejaVu Sans Mono', 'Courier New', monospace");
