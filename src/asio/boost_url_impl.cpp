// The one translation unit that compiles Boost.URL, in place of Debian's static archive: that
// archive's one object includes <iostream> (through url_base.ipp, which never uses it), and
// with it the standard streams' static initialiser, which builds the classic locale's facets and
// eight stream objects at every start of the program (about a tenth of a millisecond of `velto
// version`, mostly page faults) for streams nothing in the program writes to. Here <iostream>
// reads as empty: what url_base.ipp needs of it comes with <istream> and <ostream>.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
