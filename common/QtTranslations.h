#pragma once

// Loads Qt's own Chinese texts (standard buttons, file dialogs, network and I/O errors) so that
// what Qt says in the interface is in the program's language. Returns false when the system
// lacks them; the program then runs with Qt's English texts.
bool installQtChineseTranslations();
