// The interface language follows the daemon's: with the daemon's source "system", the user's
// system language is offered to the daemon on that condition; the language in effect is
// remembered, and a relaunch is asked for once when it differs from the running one.
#include "gui/shell/app_shell.h"
#include "gui/text/ui_language.h"

namespace velto::gui {
namespace {

const QString kSystemSource = QStringLiteral("system");

// The effective language wins and the configured one is the fallback: effective " " with language
// "de" gives "de". Two blank values give an empty string, which applyUILanguage ignores.
QString daemonLanguage(const QString& effective, const QString& language) {
  const QString e = effective.trimmed();
  return e.isEmpty() ? language.trimmed() : e;
}

}  // namespace

// Returns true while a request is out or has just been sent, which tells the callers not to apply
// the daemon's language yet. False means there is nothing to reconcile; the retry timer is then
// stopped and its delay is back at 1000 ms.
bool VeltoAppShell::reconcileSystemLanguage(const RuntimeInfo& runtime) {
  if (languageReconcileInFlight_) return true;
  const auto reset = [this] {
    languageRetryTimer_->stop();
    languageRetryMs_ = 1000;
    return false;
  };
  if (runtime.languageSource.trimmed() != kSystemSource) return reset();
  const QString system = systemUILanguage();
  if (normalizedUILanguage(daemonLanguage(runtime.effectiveLanguage, runtime.language)) == system) {
    return reset();
  }
  languageRetryTimer_->stop();
  languageReconcileInFlight_ = true;
  languageReconcileId_ = takeRequestId();
  invokeWorker(requestWorker_, "setLanguageIfSource", languageReconcileId_, 1500, kSystemSource,
               system, kSystemSource);
  return true;
}

void VeltoAppShell::runtimeLanguageStep(const RuntimeInfo& runtime) {
  if (!reconcileSystemLanguage(runtime)) {
    applyUILanguage(daemonLanguage(runtime.effectiveLanguage, runtime.language));
  }
}

void VeltoAppShell::applyUILanguage(const QString& language) {
  // While an explicit change runs or a parked language waits, the reported language may be about
  // to change, so it must not cause a relaunch.
  if (explicitLanguageInFlight_ || !pendingUILanguage_.isEmpty()) return;
  const QString trimmed = language.trimmed();
  if (trimmed.isEmpty()) return;
  const QString tag = normalizedUILanguage(trimmed);
  if (preferences_->lastEffectiveLanguage() != tag) preferences_->setLastEffectiveLanguage(tag);
  if (languageRestartAllowed_ && !languageRestartRequested_ && !currentUILanguage_.isEmpty() &&
      normalizedUILanguage(currentUILanguage_) != tag) {
    requestLanguageRestart();
  }
}

// Starting from 1000 ms the delays run 1000, 2000, 4000, 8000, 16000 and then 30000, where the cap
// cuts 32000. A running timer is left alone, so repeated calls neither postpone the retry nor
// double the delay again.
void VeltoAppShell::scheduleLanguageRetry() {
  if (languageRetryTimer_->isActive()) return;
  languageRetryTimer_->start(languageRetryMs_);
  languageRetryMs_ = qMin(languageRetryMs_ * 2, 30000);
}

void VeltoAppShell::languageRetryStep() {
  const RuntimeInfo runtime = appState_->runtime();
  if (!runtime.valid) {
    scheduleLanguageRetry();
    return;
  }
  if (!reconcileSystemLanguage(runtime)) {
    applyUILanguage(daemonLanguage(runtime.effectiveLanguage, runtime.language));
  }
}

void VeltoAppShell::languageConfigStep(const LanguageConfigInfo& config) {
  if (config.valid && !languageReconcileInFlight_) {
    applyUILanguage(daemonLanguage(config.effectiveLanguage, config.language));
  }
}

// The answer to the conditional system-language request; the settings family hands on every
// language answer that is not its own.
void VeltoAppShell::languageReconcileAnswerStep(const LanguageConfigInfo& info) {
  if (!languageReconcileInFlight_) return;
  if (!info.valid) {
    languageReconcileInFlight_ = false;
    scheduleLanguageRetry();
    return;
  }
  appState_->setLanguageConfig(info);
  // The runtime holds its own copy of the language fields. Left stale, it would make the next
  // reconcileSystemLanguage compare against the old language and send the request again.
  RuntimeInfo runtime = appState_->runtime();
  runtime.language = info.language;
  runtime.languageSource = info.source;
  runtime.effectiveLanguage = info.effectiveLanguage;
  appState_->setRuntime(runtime);
  languageReconcileInFlight_ = false;
  const QString lang = daemonLanguage(info.effectiveLanguage, info.language);
  const bool systemSource = info.source.trimmed() == kSystemSource;
  // A valid answer can still name another language than the system's. That counts as not yet
  // reconciled, so it is retried and not applied.
  if (systemSource && normalizedUILanguage(lang) != systemUILanguage()) {
    scheduleLanguageRetry();
    return;
  }
  languageRetryTimer_->stop();
  languageRetryMs_ = 1000;
  if (explicitLanguageInFlight_) {
    // Parked for explicitLanguageAnswerStep, which applies it if the explicit change fails and
    // drops it if that succeeds.
    pendingUILanguage_ = lang;
    return;
  }
  if (systemSource) {
    catalogRefreshRoundsLeft_ = 60;
    pollWindowCatalogRefresh();
  }
  applyUILanguage(lang);
}

}  // namespace velto::gui
