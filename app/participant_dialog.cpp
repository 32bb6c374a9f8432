// SPDX-FileCopyrightText: 2026 the olvenk developers
// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/participant_dialog.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "app/protocol.h"

namespace olvenk {

// Asks for a participant ID and, where a study wants them, further answers, and hands them back as
// plain strings or nothing on cancel. Both Ask functions try their hook first and otherwise run a
// ParticipantDialog modally. Inside the dialog each text change runs UpdateOk, which alone decides
// whether OK can be pressed. The event filter notes what a key press offers to the ID edit before
// the edit handles it, so that a refusal can be explained.
std::function<std::optional<std::string>(const QString&)> ParticipantDialogHook;
std::function<std::optional<ParticipantAnswers>(const QString&, const std::vector<std::string>&,
                                                const std::optional<std::string>&)>
    ParticipantFieldsHook;

namespace {

// Must agree with the length limit in IsValidParticipantId, which decides whether OK is enabled.
constexpr int kMaxIdLength = 32;

// ASCII ranges rather than QChar::isLetter, so that an accented letter is refused here as it is by
// the validator and IsValidParticipantId.
bool IdCharacter(QChar c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Why `offered` (empty when unknown, as for a paste from the menu) could not
// go into the ID.
QString RefusalText(const QString& offered) {
  if (offered.isEmpty()) return QString("An ID is 1 to %1 letters, digits, - and _.").arg(kMaxIdLength);
  // The first unusable character is the one named. When all of them could stand in an ID, only the
  // length is left as the reason.
  for (const QChar c : offered) {
    if (IdCharacter(c)) continue;
    // An unprintable character is shown by its code, padded to four hex digits: a tab (9) becomes
    // U+0009.
    const QString shown = c == ' '      ? QStringLiteral("A blank")
                          : c.isPrint() ? "'" + QString(c) + "'"
                                        : QString("U+%1").arg(c.unicode(), 4, 16, QChar('0')).toUpper();
    return shown + " cannot be part of an ID: use letters, digits, - and _.";
  }
  return QString("An ID has at most %1 characters.").arg(kMaxIdLength);
}

}  // namespace

ParticipantDialog::ParticipantDialog(const QString& protocol_name, QWidget* parent)
    : ParticipantDialog(protocol_name, {}, std::nullopt, parent) {}

ParticipantDialog::ParticipantDialog(const QString& protocol_name, const std::vector<std::string>& fields,
                                     const std::optional<std::string>& fixed_id, QWidget* parent)
    : QDialog(parent) {
  setObjectName("ParticipantDialog");
  setWindowTitle("olvenk \u2014 participant");
  setMinimumWidth(360);  // room for the whole title
  auto* layout = new QVBoxLayout(this);
  // Only the second string goes through arg, so a "%1" in the protocol's name stays as it is.
  auto* label = new QLabel("Participant ID for " + protocol_name +
                               QString("\n(letters, digits, - and _, up to %1):").arg(kMaxIdLength),
                           this);
  label->setTextFormat(Qt::PlainText);  // a file name is never markup
  layout->addWidget(label);
  id_ = new QLineEdit(this);
  id_->setObjectName("ParticipantId");
  // Only what can make an ID can be typed; the length is checked as well.
  id_->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QString("[A-Za-z0-9_-]{0,%1}").arg(kMaxIdLength)), id_));
  layout->addWidget(id_);
  // A refused character says why, rather than vanishing ("../x" became "x").
  refusal_ = new QLabel(this);
  refusal_->setObjectName("ParticipantIdRefusal");
  refusal_->setTextFormat(Qt::PlainText);  // it quotes what was typed or pasted
  layout->addWidget(refusal_);
  // The filter sees a key press before the edit does, so offered_ is set by the time inputRejected
  // fires.
  id_->installEventFilter(this);
  connect(id_, &QLineEdit::inputRejected, this, [this] {
    refusal_->setText(RefusalText(offered_));
    offered_.clear();
  });
  if (fixed_id) {
    id_->setText(QString::fromStdString(*fixed_id));
    id_->setReadOnly(true);
  }
  for (const std::string& name : fields) {
    layout->addWidget(new QLabel(QString::fromStdString(name) + ":", this));
    auto* edit = new QLineEdit(this);
    // FieldEdit finds the edit by this name; the prefix keeps a field from sharing the name of the
    // dialog's own widgets.
    edit->setObjectName(QString::fromStdString("Field:" + name));
    edit->setMaxLength(200);
    layout->addWidget(edit);
    fields_.push_back(edit);
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  layout->addWidget(buttons);
  // Needed once by hand: a fixed ID was set before textChanged is connected below, and empty edits
  // send no signal.
  UpdateOk();
  connect(id_, &QLineEdit::textChanged, this, [this] {
    // The reason stays beside the ID it shaped (typed fast, "../x" is "x"
    // at once) until the field is emptied.
    if (id_->text().isEmpty()) refusal_->clear();
    // The key was accepted, so a later refused paste from the menu must not be explained by it.
    offered_.clear();
    UpdateOk();
  });
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (ok_->isEnabled()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

std::string ParticipantDialog::Id() const { return id_->text().toStdString(); }

void ParticipantDialog::UpdateOk() {
  // Every field needs an answer; blanks alone are none.
  bool ok = IsValidParticipantId(Id());
  for (const QLineEdit* edit : fields_) ok = ok && !edit->text().trimmed().isEmpty();
  ok_->setEnabled(ok);
}

QLineEdit* ParticipantDialog::FieldEdit(const std::string& name) const {
  for (QLineEdit* edit : fields_) {
    if (edit->objectName().toStdString() == "Field:" + name) return edit;
  }
  return nullptr;
}

// Trimmed as in UpdateOk, so no value is empty once the dialog has been accepted.
std::vector<std::string> ParticipantDialog::FieldValues() const {
  std::vector<std::string> values;
  for (const QLineEdit* edit : fields_) values.push_back(edit->text().trimmed().toStdString());
  return values;
}

bool ParticipantDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == id_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<const QKeyEvent*>(event);
    // The text of a paste shortcut's key event is not what gets pasted, so the clipboard is read
    // instead. Keys without text, such as the arrows, leave offered_ empty.
    offered_ = key->matches(QKeySequence::Paste) ? QGuiApplication::clipboard()->text() : key->text();
  }
  // The key is only observed; the base class's answer lets it go on to the edit.
  return QDialog::eventFilter(watched, event);
}

std::optional<std::string> AskParticipant(const QString& protocol_name) {
  if (ParticipantDialogHook) return ParticipantDialogHook(protocol_name);
  ParticipantDialog dialog(protocol_name);
  // exec blocks in its own event loop until the dialog closes. Closing it by Cancel or Escape
  // gives nothing, which differs from an empty ID.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.Id();
}

std::optional<ParticipantAnswers> AskParticipantAndFields(const QString& protocol_name,
                                                          const std::vector<std::string>& fields,
                                                          const std::optional<std::string>& fixed_id) {
  if (ParticipantFieldsHook) return ParticipantFieldsHook(protocol_name, fields, fixed_id);
  ParticipantDialog dialog(protocol_name, fields, fixed_id);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return ParticipantAnswers{dialog.Id(), dialog.FieldValues()};
}

}  // namespace olvenk
