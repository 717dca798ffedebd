#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>
#include <functional>

namespace brelin {

// A Yes/No question with the question icon; true on Yes. Windows hold one of these so that a test
// can answer in place of a user.
using YesNoPrompt = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;

inline bool AskYesNo(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

}  // namespace brelin
