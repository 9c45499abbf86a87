#pragma once

#include <QDialog>

class QLineEdit;

// Modal choice for the sensor's LUT: update it from an Intel-HEX file, or read it back into the
// program folder. Talks to no device; the caller acts on mode after exec().
class LutDialog : public QDialog
{
    Q_OBJECT
public:
    explicit LutDialog(QWidget *parent = nullptr);

    // The path field's text, trimmed.
    QString updateFilePath() const;

    // Empty until a choice is made; "update" or "read" once the dialog was accepted.
    QString mode;

public slots:
    void selectUpdateFile();
    void startUpdate();
    void readLutToFile();

private:
    QLineEdit *pathEdit = nullptr;
};
