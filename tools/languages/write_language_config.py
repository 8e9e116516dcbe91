#!/usr/bin/env python3
"""Writes data/languages/language_config.json, the per-language settings that
the program embeds: language-server ids, identifier characters, characters
without auto-pairing, and keyword lists.

The keyword lists hold each language's reserved words and, for some languages,
fixed names of its standard library or preprocessor; SQL lists its words in
capitals and in small letters. Names are the display names of the language
table ("C/C++", not "C" or "C++").

Usage: python3 tools/languages/write_language_config.py [output]
"""
import json
import os
import sys


def words(text):
    return text.split()


def both_cases(upper):
    return upper + [w.lower() for w in upper]


# Settings other than keywords; a key left out stays absent from the entry.
SETTINGS = {
    "ActionScript": {},
    "Ada": {},
    "Agda": {},
    "C#": {"lsp_id": "csharp"},
    "C/C++": {"lsp_id": "cpp"},
    "CSS": {"lsp_id": "css"},
    "Clojure": {"lsp_id": "clojure"},
    "CoffeeScript": {"lsp_id": "coffeescript"},
    "Common Lisp": {"add_identifier_chars": "-*", "disable_pairing_for": ["'"]},
    "D": {},
    "Diff": {"lsp_id": "diff"},
    "Dockerfile": {"lsp_id": "dockerfile"},
    "Eiffel": {},
    "Elixir": {},
    "Emacs Lisp": {"add_identifier_chars": "-*", "disable_pairing_for": ["'"]},
    "Erlang": {},
    "F#": {"lsp_id": "fsharp"},
    "Fortran": {},
    "Go": {"lsp_id": "go"},
    "Groovy": {"lsp_id": "groovy"},
    "HTML": {"lsp_id": "html"},
    "Handlebars": {"lsp_id": "handlebars"},
    "Haskell": {},
    "Haxe": {},
    "J": {},
    "JSON": {"lsp_id": "json"},
    "Java": {"lsp_id": "java"},
    "JavaScript": {"lsp_id": "javascript"},
    "Julia": {},
    "Kotlin": {},
    "Lua": {"lsp_id": "lua"},
    "Makefile": {"lsp_id": "makefile"},
    "Markdown": {"lsp_id": "markdown"},
    "Matlab": {},
    "OCaml": {"lsp_id": "ocaml", "add_identifier_chars": "'"},
    "Objective-C": {"lsp_id": "objective-c"},
    "Objective-C++": {"lsp_id": "objective-cpp"},
    "PHP": {"lsp_id": "php"},
    "Pascal": {},
    "Perl": {"lsp_id": "perl6"},
    "PowerShell": {"lsp_id": "powershell"},
    "Prolog": {},
    "Pug": {"lsp_id": "jade"},
    "Python": {"lsp_id": "python"},
    "R": {"lsp_id": "r"},
    "Racket": {"add_identifier_chars": "-*", "disable_pairing_for": ["'"]},
    "Ruby": {"lsp_id": "ruby"},
    "Rust": {"lsp_id": "rust", "disable_pairing_for": ["'"]},
    "SQL": {"lsp_id": "sql"},
    "Scala": {},
    "Scheme": {"add_identifier_chars": "-*", "disable_pairing_for": ["'"]},
    "ShaderLab": {"lsp_id": "shaderlab"},
    "Swift": {"lsp_id": "swift"},
    "TOML": {"add_identifier_chars": "-"},
    "TeX": {"lsp_id": "tex", "remove_identifier_chars": "_"},
    "TypeScript": {"lsp_id": "typescript"},
    "VHDL": {},
    "Verilog": {},
    "Visual Basic": {"lsp_id": "vb"},
    "XSLT": {"lsp_id": "xsl"},
    "YAML": {"lsp_id": "yaml"},
}

# Keyword lists; an empty list is written as an empty array.
KEYWORDS = {
    "ActionScript": words("""
as break case catch class const continue default delete do dynamic else extends false final finally
for function get if implements import in instanceof interface internal is namespace native new null
override package private protected public return set static super switch this throw to true try
typeof use var void while with
"""),
    "Ada": words("""
abort abs abstract accept access aliased all and array at begin body case constant declare delay
delta digits do else elsif end entry exception exit for function generic goto if in is limited loop
mod new not null of or others out package pragma private procedure protected raise range record rem
renames return reverse select separate subtype tagged task terminate then type use when while with
xor
"""),
    "Agda": words("""
abstract codata coinductive constructor data do field forall hiding import in inductive infix infixl
infixr instance let macro module mutual open overlap pattern postulate primitive private public
quote record renaming rewrite syntax tactic unquote using
"""),
    "C#": words("""
abstract as base break case catch class const continue default delegate do else enum event explicit
extern false finally fixed for foreach goto if implicit in interface internal is lock namespace new
null operator out override params private protected public readonly ref return sealed sizeof static
struct switch this throw true try typeof unsafe using virtual void volatile while
"""),
    "C/C++": words("""
alignas alignof and asm auto bitand bitor break case catch class cmakedefine compl concept const
constexpr continue decltype default define delete deprecated do elif else endif enum error explicit
export extern fallthrough false final for friend goto if ifdef ifndef include inline likely line
mutable namespace new nodiscard noexcept noreturn not nullptr operator or override pragma private
protected public register requires return sizeof static struct switch template this throw true try
typedef typeid typename undef union unlikely using virtual volatile warning while xor
"""),
    "Clojure": words("""
* + - -> ->> / < <= = == > >= aclone agent aget alength alter amap and apply areduce as-> aset
assert assoc assoc! atom await bigdec bigint binding bit-and bit-not bit-or bit-xor boolean butlast
byte case cat catch char char? class coll? comment commute comp compare concat cond cond-> cond->>
condp conj conj! cons count cycle dec declare dedupe def definline definterface defmacro defmethod
defmulti defn defn- defonce defprotocol defrecord defstruct deftype delay deliver deref derive disj
dissoc dissoc! do doall dorun doseq dosync dotimes doto double drop empty empty? eval even? every?
ex-data ex-info extend extend-protocol extend-type false? filter filterv finally find first flatten
float float? flush fn fnil for force format future gensym get get-in hash if if-let if-not if-some
import inc int intern into isa? iterate juxt keep key keys keyword last lazy-cat lazy-seq let letfn
list list* list? locking long loop map map? mapcat mapv max max-key memfn memoize merge meta min
min-key mod monitor-enter monitor-exit name neg? new newline next nil? not not= ns nth nthnext
nthrest num number? odd? or parents partial pcalls peek pmap pop pop! pos? pr pr-str print printf
println prn prn-str promise proxy pvalues quot quote rand range ratio? re-find re-seq read realized?
recur reduce ref ref-set refer refer-clojure reify rem remove repeat require reset! resolve rest
reverse rseq run! second send seq seq? set set! set? short shuffle slurp some some-> some->> some-fn
some? sort sort-by spit str string? subs subseq subvec swap! symbol symbol? take throw time
trampoline true? try type update use val vals var vec vector vector? vswap! when when-first when-let
when-not when-some while with-in-str with-local-vars with-meta with-open with-out-str with-redefs
zero? zipmap
"""),
    "CoffeeScript": words("""
__extends __hasProp __slice and arguments await break by case catch class const continue debugger
default delete do else enum eval export extends false finally for function if implements import in
instanceof interface is isnt let loop native new no not null of off on or package private protected
public return static super switch then this throw true try typeof undefined unless until var void
when while with yes yield
"""),
    "Common Lisp": words("""
* + - / /= 1+ 1- < <= = > >= abs acons acos acosh adjoin and append apply aref array-rank arrayp ash
asin asinh assert assoc assoc-if atan atanh atom bit-and bit-not bit-or block boundp break butlast
byte caar cadddr caddr cadr car case catch ccase cdar cdddr cddr cdr ceiling cerror char char-code
char-equal char-upcase char< char= char> characterp check-type class-name class-of clrhash code-char
coerce compile complement complex concatenate cond conjugate cons consp constantly copy-alist
copy-list copy-seq copy-tree cos cosh count count-if ctypecase debug decf declaim declare defclass
defconstant defgeneric define-condition defmacro defmethod defpackage defparameter defsetf defstruct
deftype defun defvar delete delete-if denominator describe destructuring-bind directory disassemble
do do* do-symbols dolist dotimes dpb ecase ed eighth elt endp eq eql equal equalp error etypecase
eval eval-when evenp every exp export expt fboundp fifth file-length fill find find-class find-if
find-symbol first flet float floatp floor format formatter fourth fresh-line funcall function
functionp gcd gensym gentemp get getf gethash go handler-bind handler-case identity if ignorable
ignore ignore-errors imagpart import in-package incf inline integerp intern isqrt keywordp labels
lambda last lcm ldb ldiff length let let* list list* list-length listp load load-time-value locally
log logand logior lognot logxor loop loop-finish macrolet make-array make-list make-string
make-symbol makunbound map map-into mapc mapcan mapcar mapcon maphash mapl maplist max member
member-if merge min minusp mismatch mod multiple-value-bind multiple-value-call multiple-value-prog1
name-char nbutlast nconc nil ninth not notany notevery notinline nreconc nreverse nsubst nsubstitute
nth nth-value nthcdr null numberp numerator nunion oddp open optimize or otherwise peek-char phase
pi plusp pop position position-if pprint prin1 princ print probe-file prog prog* prog1 prog2 progn
progv provide psetf psetq push pushnew quote random rassoc rational rationalize rationalp read
read-byte read-char read-line realp realpart reduce rem remf remhash remove remove-if rename-file
replace require rest restart-case return return-from revappend reverse room rotatef round rplaca
rplacd safety sbit schar search second set setf setq seventh shiftf signal signum sin sinh sixth
sleep slot-boundp slot-value some sort space special speed sqrt stable-sort step streamp string
string-trim string/= string< string= string> stringp sublis subseq subsetp subst subst-if substitute
subtypep svref sxhash symbol-macrolet symbol-name symbolp t tagbody tailp tan tanh tenth terpri the
third throw time trace tree-equal truename truncate type-of typecase typep unintern union unless
unread-char untrace unwind-protect use-package values values-list vector vector-pop vector-push
vectorp warn when with-open-file with-open-stream with-output-to-string with-slots write write-byte
write-char write-line zerop
"""),
    "D": words("""
abstract alias assert auto bool break byte case cast catch char class const continue debug default
delegate delete do double else enum extern false final finally float for foreach function if
immutable import in int interface invariant is long mixin module new null out override package
private protected public pure real ref return scope shared short static struct super switch
synchronized template this throw true try typeof uint ulong union unittest version void while with
"""),
    "Diff": [],
    "Eiffel": words("""
Current False Precursor Result TUPLE True across agent alias all and as assign attached attribute
check class convert create debug deferred detachable do else elseif end ensure expanded export
external feature from frozen if implies inherit inspect invariant like local loop not note obsolete
old once only or redefine rename require rescue retry select separate some then undefine
"""),
    "Elixir": words("""
after alias and case catch cond def defdelegate defexception defguard defguardp defimpl defmacro
defmacrop defmodule defoverridable defp defprotocol defstruct do else end false fn for if import in
nil not or quote raise receive require reraise rescue super throw true try unless unquote
unquote_splicing use when with
"""),
    "Erlang": words("""
after and andalso band begin bnot bor bsl bsr bxor case catch div end fun if not of or orelse
receive rem try when
"""),
    "Fortran": words("""
allocatable allocate assign block call case character class close common complex contains continue
cycle data deallocate default dimension do double else elseif end enddo endif exit extends external
final format function goto if implicit import include integer intent interface intrinsic kind len
logical module none only open operator optional parameter pointer precision print private procedure
program public pure read real recursive result return save select stop subroutine target then type
use value where while write
"""),
    "Go": words("""
break case chan const continue default defer else fallthrough false for func go goto if import
interface iota map nil package range return select struct switch true type var
"""),
    "HTML": [],
    "Haskell": words("""
anyclass as capi case ccall class data default deriving do else export family forall foreign hiding
if import in infix infixl infixr instance let mdo module newtype of pattern proc qualified rec safe
static stdcall stock then type unsafe via where
"""),
    "Haxe": words("""
break case cast catch class continue default do dynamic else enum extends extern false for function
if implements import in inline interface never new null override package private public return
static super switch this throw true try typedef
"""),
    "J": [],
    "Java": words("""
abstract assert boolean break byte case catch char class const continue default do double else enum
extends false final finally float for goto if implements import instanceof int interface long native
new package private protected public return short static strictfp super switch synchronized this
throw throws transient true try void volatile while
"""),
    "JavaScript": words("""
Infinity NaN as await async break case catch class const continue debugger default delete do else
enum export extends false finally for function if implements import in instanceof interface let new
null package private protected public return static super switch this throw true try typeof
undefined var void while with yield
"""),
    "Julia": words("""
baremodule begin break catch const continue do else elseif end export false finally for function
global if import let local macro module quote return struct true try using while
"""),
    "Kotlin": words("""
abstract as break by catch class const constructor continue data do else enum false final finally
for fun get if import in infix init inline inner interface internal is null object open operator out
override package private protected public return sealed set super suspend this throw true try
typealias typeof val var vararg when where while
"""),
    "Markdown": [],
    "Matlab": words("""
break case catch classdef continue else elseif end events for function global if methods otherwise
parfor persistent properties return spmd switch try while
"""),
    "OCaml": words("""
and as asr assert begin class constraint do done downto else end exception external failwith false
for fst fun function functor if ignore in include inherit initializer land lazy let lor lsl lsr lxor
match method mod module mutable new nonrec not object of open or private raise rec ref sig snd
struct then to true try type val virtual when while with
"""),
    "Objective-C": words("""
BOOL IMP NO Nil SEL YES autoreleasepool end id implementation interface nil optional property
protocol required selector self super synthesize
"""),
    "Objective-C++": words("""
BOOL IMP NO Nil SEL YES auto autoreleasepool bool catch class const delete end enum explicit false
friend id implementation interface namespace new nil nullptr operator optional override private
property protected protocol public required return selector self static struct super synthesize
template this throw true try typedef typename union using virtual
"""),
    "PHP": words("""
E_ALL E_CORE_ERROR E_CORE_WARNING E_DEPRECATED E_ERROR E_NOTICE E_PARSE E_STRICT E_USER_ERROR
E_USER_NOTICE E_WARNING FALSE GLOBALS NULL PATH_SEPARATOR PHP_BINARY PHP_BINDIR PHP_DATADIR
PHP_DEBUG PHP_EOL PHP_FD_SETSIZE PHP_FLOAT_DIG PHP_FLOAT_MAX PHP_FLOAT_MIN PHP_INT_MAX PHP_INT_MIN
PHP_INT_SIZE PHP_LIBDIR PHP_MAXPATHLEN PHP_OS PHP_OS_FAMILY PHP_PREFIX PHP_SAPI PHP_VERSION
PHP_VERSION_ID PHP_ZTS TRUE _COOKIE _ENV _FILES _GET _POST _REQUEST _SERVER _SESSION __CLASS__
__DIR__ __FILE__ __FUNCTION__ __LINE__ __METHOD__ __NAMESPACE__ __TRAIT__ __call __callStatic
__clone __construct __debugInfo __destruct __get __halt_compiler __invoke __isset __serialize __set
__set_state __sleep __toString __unserialize __unset __wakeup abstract and array as bool break
callable case catch class clone const continue declare default die do echo else elseif empty
enddeclare endfor endforeach endif endswitch endwhile eval exit extends false final finally float fn
for foreach function global goto if implements include include_once instanceof insteadof int
interface isset iterable list match mixed namespace never new null object or parent print private
protected public readonly require require_once return self static string switch this throw trait
true try unset use var void while xor yield
"""),
    "Pascal": words("""
and array asm begin case const constructor destructor div do downto else end except exports file
finally for function goto if implementation in inherited inline interface label library mod nil not
object of or packed procedure program record repeat set shl shr string then to try type unit until
uses var while with xor
"""),
    "Perl": words("""
BEGIN END __END__ and cmp do else elsif eq for foreach ge goto gt if last le local lt my ne next no
not or our package redo require return sub unless until use while xor
"""),
    "Prolog": words("""
div fail false is mod rdiv rem true xor
"""),
    "Python": words("""
Ellipsis False None NotImplemented SIGNAL SLOT True and as assert async await break class connect
continue def del elif else except finally for from global if import in is lambda nonlocal not or
pass raise return self try while with yield
"""),
    "R": words("""
FALSE Inf NA NA_integer_ NA_real_ NULL NaN TRUE break else for function if next repeat while
"""),
    "Ruby": words("""
BEGIN END __ENCODING__ __FILE__ __LINE__ alias and begin break case class def do else elsif end
ensure false for if in module next nil not or redo rescue retry return self super then true undef
unless until when while yield
"""),
    "Rust": words("""
BUFSIZ Cons EOF Err Failure Nil None Ok Self Some Success abstract alignof as become box break const
continue crate default do else enum extern false final fn for if impl in let loop macro match mod
move mut offsetof override priv proc pub pure ref return self sizeof static struct super trait true
type typeof union unsafe unsized use virtual where while yield
"""),
    "SQL": both_cases(words("""
ABSOLUTE ACTION ADD ALL ALLOCATE ALTER AND ANY ARE ARRAY AS ASC ASSERTION AT AUTHORIZATION AVG BEGIN
BETWEEN BIGINT BINARY BIT BIT_LENGTH BLOB BOTH BY CALL CALLED CASCADE CASCADED CASE CAST CATALOG
CHAR CHARACTER CHARACTER_LENGTH CHAR_LENGTH CHECK CLOB CLOSE COALESCE COLLATE COLLATION COLUMN
COMMIT CONNECT CONNECTION CONSTRAINT CONSTRAINTS CONTINUE CONVERT CORRESPONDING COUNT CREATE CROSS
CUBE CURRENT CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER CURSOR CYCLE DATE DAY
DEALLOCATE DEC DECIMAL DECLARE DEFAULT DEFERRABLE DEFERRED DELETE DESC DESCRIBE DESCRIPTOR
DIAGNOSTICS DISCONNECT DISTINCT DOMAIN DOUBLE DROP EACH ELSE END END-EXEC ESCAPE EXCEPT EXCEPTION
EXEC EXECUTE EXISTS EXTERNAL EXTRACT FALSE FETCH FILTER FIRST FLOAT FOR FOREIGN FOUND FROM FULL GET
GLOBAL GO GOTO GRANT GROUP HAVING HOLD HOUR IDENTITY IMMEDIATE IN INDICATOR INITIALLY INNER INPUT
INSENSITIVE INSERT INT INTEGER INTERSECT INTERVAL INTO IS ISOLATION JOIN KEY LANGUAGE LARGE LAST
LEADING LEFT LEVEL LIKE LIMIT LOCAL LOWER MATCH MAX MERGE METHOD MIN MINUTE MODULE MONTH NAMES
NATIONAL NATURAL NCHAR NEW NEXT NO NONE NOT NULL NULLIF NUMERIC OCTET_LENGTH OF OLD ON ONLY OPEN
OPTION OR ORDER OUTER OUTPUT OVER OVERLAPS PAD PARTIAL POSITION PRECISION PREPARE PRESERVE PRIMARY
PRIOR PRIVILEGES PROCEDURE PUBLIC RANGE READ REAL REF REFERENCES RELATIVE RESTRICT RESULT RETURN
REVOKE RIGHT ROLLBACK ROLLUP ROW ROWS SCHEMA SCOPE SCROLL SEARCH SECOND SECTION SELECT SESSION
SESSION_USER SET SIZE SMALLINT SOME SPACE SQL SQLCODE SQLERROR SQLSTATE START SUBSTRING SUM
SYSTEM_USER TABLE TEMPORARY THEN TIME TIMESTAMP TIMEZONE_HOUR TIMEZONE_MINUTE TO TRAILING
TRANSACTION TRANSLATE TRANSLATION TREAT TRIM TRUE UNION UNIQUE UNKNOWN UPDATE UPPER USAGE USER USING
VALUE VALUES VARCHAR VARYING VIEW WHEN WHENEVER WHERE WITH WORK WRITE YEAR ZONE
""")),
    "Scala": words("""
abstract case catch class def do else extends false final finally for forSome if implicit import
lazy macro match new null object override package private protected return sealed super this throw
trait true try type val var while with yield
"""),
    "Scheme": words("""
* + - / => abs and append apply assoc assq assv begin caar cadr car case case-lambda cdar cddr cdr
ceiling char? cond cons define define-library define-record-type define-syntax define-values delay
delay-force do else eq? equal? eqv? error even? exact? exp export expt floor gcd guard if import
include include-ci lambda lcm length let let* let*-values let-syntax let-values letrec letrec*
letrec-syntax list list? log make-promise map max member memq memv min modulo not null? number? odd?
or pair? parameterize quasiquote quote raise read reverse round set! sqrt symbol? syntax-error
syntax-rules unless unquote unquote-splicing values vector when write zero?
"""),
    "TeX": [],
    "VHDL": words("""
abs access after alias all and architecture array assert assume attribute begin block body buffer
bus case component configuration constant context cover default disconnect downto else elsif end
entity exit fairness file for force function generate generic group guarded if impure in inertial
inout is label library linkage literal loop map mod nand new next nor not null of on open or others
out package parameter port postponed procedure process property protected pure range record register
reject release rem report restrict return rol ror select sequence severity shared signal sla sll sra
srl strong subtype then to transport type unaffected units until use variable wait when while with
xnor xor
"""),
    "Verilog": words("""
always and assign automatic begin buf case casex casez deassign default defparam disable edge else
end endcase endfunction endgenerate endmodule endprimitive endspecify endtable endtask event for
force forever fork function generate genvar if include initial inout input integer join localparam
module nand negedge nor not or output parameter posedge primitive pullup real realtime reg release
repeat signed specify specparam supply0 supply1 table task time tri unsigned wait while wire xnor
xor
"""),
}

KEY_ORDER = ["lsp_id", "keywords", "add_identifier_chars", "remove_identifier_chars", "disable_pairing_for"]


def build():
    table = {}
    for name in sorted(SETTINGS, key=lambda s: s.encode()):
        entry = dict(SETTINGS[name])
        if name in KEYWORDS:
            listed = KEYWORDS[name]
            if len(set(listed)) != len(listed):
                sys.exit(f"{name}: a keyword is listed twice")
            entry["keywords"] = listed
        table[name] = {key: entry[key] for key in KEY_ORDER if key in entry}
    unknown = set(KEYWORDS) - set(SETTINGS)
    if unknown:
        sys.exit(f"keywords for unknown languages: {sorted(unknown)}")
    return table


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "data", "languages", "language_config.json")
    text = json.dumps(build(), indent=2, ensure_ascii=False) + "\n"
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    print(f"{output}: {len(text.encode())} bytes")


if __name__ == "__main__":
    main()
