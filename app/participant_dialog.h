// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The small dialog that asks for the participant before a study's first run.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace olvenk {

class ParticipantDialog : public QDialog {
 public:
  explicit ParticipantDialog(const QString& protocol_name, QWidget* parent = nullptr);
  QLineEdit* IdEdit() const { return id_; }
  QPushButton* OkButton() const { return ok_; }
  // Why the last character typed or pasted was refused; empty until one is,
  // and again once the field is emptied.
  QLabel* RefusalLabel() const { return refusal_; }
  std::string Id() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* id_;
  QPushButton* ok_;
  QLabel* refusal_;
  QString offered_;  // what the last key press or paste tried to add
};

// Shows the dialog; the ID typed, or nothing when it was cancelled.
std::optional<std::string> AskParticipant(const QString& protocol_name);

// Tests answer in place of the dialog, so that nothing blocks on it.
extern std::function<std::optional<std::string>(const QString& protocol_name)> ParticipantDialogHook;

}  // namespace olvenk
