// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/participant_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "app/protocol.h"

namespace olvenk {

std::function<std::optional<std::string>(const QString&)> ParticipantDialogHook;

ParticipantDialog::ParticipantDialog(const QString& protocol_name, QWidget* parent) : QDialog(parent) {
  setObjectName("ParticipantDialog");
  setWindowTitle("olvenk \u2014 participant");
  setMinimumWidth(360);  // room for the whole title
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel("Participant ID for " + protocol_name + "\n(letters, digits, - and _, up to 32):", this);
  label->setTextFormat(Qt::PlainText);  // a file name is never markup
  layout->addWidget(label);
  id_ = new QLineEdit(this);
  id_->setObjectName("ParticipantId");
  // Only what can make an ID can be typed; the length is checked as well.
  id_->setValidator(new QRegularExpressionValidator(QRegularExpression("[A-Za-z0-9_-]{0,32}"), id_));
  layout->addWidget(id_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  ok_->setEnabled(false);
  layout->addWidget(buttons);
  connect(id_, &QLineEdit::textChanged, this, [this] { ok_->setEnabled(IsValidParticipantId(Id())); });
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (IsValidParticipantId(Id())) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

std::string ParticipantDialog::Id() const { return id_->text().toStdString(); }

std::optional<std::string> AskParticipant(const QString& protocol_name) {
  if (ParticipantDialogHook) return ParticipantDialogHook(protocol_name);
  ParticipantDialog dialog(protocol_name);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Id();
}

}  // namespace olvenk
