// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
// The small dialog that asks for the participant before a study's first run.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace olvenk {

class ParticipantDialog : public QDialog {
 public:
  explicit ParticipantDialog(const QString& protocol_name, QWidget* parent = nullptr);
  // Also asks for the named fields, each required; a given ID is shown and
  // cannot be changed.
  ParticipantDialog(const QString& protocol_name, const std::vector<std::string>& fields,
                    const std::optional<std::string>& fixed_id, QWidget* parent = nullptr);
  QLineEdit* IdEdit() const { return id_; }
  // The field's edit, objectName "Field:NAME"; null for another name.
  QLineEdit* FieldEdit(const std::string& name) const;
  std::vector<std::string> FieldValues() const;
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
  void UpdateOk();
  QString offered_;  // what the last key press or paste tried to add
  std::vector<QLineEdit*> fields_;
};

struct ParticipantAnswers {
  std::string id;
  std::vector<std::string> values;  // one per field, in the fields' order
};
// Shows the dialog with the fields; nothing when it was cancelled.
std::optional<ParticipantAnswers> AskParticipantAndFields(const QString& protocol_name,
                                                          const std::vector<std::string>& fields,
                                                          const std::optional<std::string>& fixed_id);
extern std::function<std::optional<ParticipantAnswers>(const QString& protocol_name,
                                                       const std::vector<std::string>& fields,
                                                       const std::optional<std::string>& fixed_id)>
    ParticipantFieldsHook;

// Shows the dialog; the ID typed, or nothing when it was cancelled.
std::optional<std::string> AskParticipant(const QString& protocol_name);

// Tests answer in place of the dialog, so that nothing blocks on it.
extern std::function<std::optional<std::string>(const QString& protocol_name)> ParticipantDialogHook;

}  // namespace olvenk
