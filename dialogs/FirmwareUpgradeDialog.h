#pragma once

#include <QDialog>

class QLineEdit;
class QVBoxLayout;

// Modal choice of a local firmware file. The dialog does not check the path: the caller reads
// selectedFilePath() after exec() and refuses an unusable file itself.
class FirmwareUpgradeDialog : public QDialog
{
    Q_OBJECT
public:
    explicit FirmwareUpgradeDialog(QWidget *parent = nullptr);

    // The path field's text, trimmed.
    QString selectedFilePath() const;

public slots:
    void selectFile();

protected:
    // The dialog's main column: the local file group, then the bottom button row.
    QVBoxLayout *mainLayout = nullptr;
    QLineEdit *filePathEdit = nullptr;
};
