// The token a catalog request carries so that its answer can be ordered against the others: the
// catalog account's generation, the favourite-change counter and the request sequence at the
// time the request left. Its rules are members of AppState (catalog_tokens.cpp).
#pragma once

#include <QMetaType>
#include <QtGlobal>

namespace velto::gui {

struct CatalogRequestToken {
  quint64 generation = 0;
  quint64 favoriteChanges = 0;
  quint64 sequence = 0;
  bool operator==(const CatalogRequestToken&) const = default;
};

}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::CatalogRequestToken)
