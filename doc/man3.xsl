<?xml version="1.0" encoding="UTF-8"?>
<!-- SPDX-License-Identifier: MIT -->
<!--
  Section 3 manual pages from Doxygen's XML output.

  Input: the index.xml of a Doxygen XML run over the installed headers.
  For every header it writes into OUTDIR/man3:
  - NAME.3 for every documented function, variable and macro (a macro's
    page shows its value);
  - NAME.3 for every documented type: a structure, with its definition and
    its fields, under the name of its typedef when it has one (torm_params,
    sbuf_t) and under its tag otherwise (torm_config); a function pointer
    type like a call;
  - the header's overview page, libtorm_AREA.3, or AREA.3 for a header whose
    name starts with "lib" (libnemra.3): the header's own comment and a list
    of its types, macros, variables and calls.
  The names of the pages written go to the standard output, one a line.

  A header installed into the include directory's libtorm/ is included as
  <libtorm/NAME.h>, any other as <NAME.h>.

  The DESCRIPTION of a page opens with a sentence made of the name and the
  brief comment: "torm_subprocess() runs ..." for a call or a macro with
  arguments, "sbuf_t is a ..." for anything else, "The header <...> covers
  ..." for a header. So a call's brief comment starts with a verb ("Runs"),
  and any other's with a noun phrase that reads after "is" ("The ...").

  Synopsis lines stay within $width characters, the text column of a page
  formatted 80 columns wide: the parameters of a call go one a line under
  its opening parenthesis, or indented by four when that is too wide; a
  long macro value goes on continuation lines.

  Every text line the pages hold starts with \& so that no text taken from a
  comment can be read as a request (a leading '.' or '\''); backslashes and
  hyphens in the text are escaped. A page is built as one string first and
  then cleaned line by line: blank lines and empty text lines dropped,
  leading blanks of a text line removed, runs of blanks collapsed.
-->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common"
    extension-element-prefixes="exsl">

<xsl:output method="text" encoding="UTF-8"/>

<xsl:param name="outdir" select="'man'"/>
<xsl:param name="version" select="''"/>
<xsl:param name="date" select="''"/>
<xsl:param name="incdir" select="'libtorm'"/>
<xsl:param name="prefix" select="'libtorm_'"/>
<!-- The text column of a section at MANWIDTH=80: man formats 78
     columns wide, less the indent (7). -->
<xsl:param name="width" select="71"/>
<xsl:param name="title" select="'libtorm Library Functions'"/>

<xsl:variable name="upper" select="'ABCDEFGHIJKLMNOPQRSTUVWXYZ'"/>
<xsl:variable name="lower" select="'abcdefghijklmnopqrstuvwxyz'"/>
<xsl:variable name="nl" select="'&#10;'"/>
<xsl:variable name="index" select="/"/>
<xsl:variable name="blanks" select="'                                                                                '"/>

<!-- ===== Driver ===== -->

<xsl:template match="/">
  <xsl:for-each select="doxygenindex/compound[@kind='file']">
    <xsl:apply-templates select="document(concat(@refid, '.xml'), .)/doxygen/compounddef" mode="file"/>
  </xsl:for-each>
</xsl:template>

<!-- libtorm_util for util.h, libnemra for libnemra.h -->
<xsl:template name="header-page-name">
  <xsl:param name="file"/>
  <xsl:variable name="area" select="substring-before($file, '.h')"/>
  <xsl:choose>
    <xsl:when test="starts-with($area, 'lib')"><xsl:value-of select="$area"/></xsl:when>
    <xsl:otherwise><xsl:value-of select="concat($prefix, $area)"/></xsl:otherwise>
  </xsl:choose>
</xsl:template>

<xsl:template match="compounddef" mode="file">
  <xsl:variable name="file" select="."/>
  <xsl:variable name="headerpage">
    <xsl:call-template name="header-page-name">
      <xsl:with-param name="file" select="compoundname"/>
    </xsl:call-template>
  </xsl:variable>
  <xsl:variable name="include">
    <xsl:choose>
      <xsl:when test="contains(location/@file, concat('/', $incdir, '/', compoundname))">
        <xsl:value-of select="concat($incdir, '/', compoundname)"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="compoundname"/></xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:variable name="documented" select="sectiondef/memberdef[normalize-space(briefdescription) != ''
                                          or normalize-space(detaileddescription) != '']"/>
  <xsl:variable name="typedefs" select="$documented[@kind='typedef']"/>

  <xsl:for-each select="$documented[@kind='function' or @kind='variable'
                        or (@kind='define' and substring(name, string-length(name)) != '_')]">
    <xsl:call-template name="write-page">
      <xsl:with-param name="name" select="name"/>
      <xsl:with-param name="body">
        <xsl:apply-templates select="." mode="page">
          <xsl:with-param name="include" select="$include"/>
          <xsl:with-param name="headerpage" select="$headerpage"/>
        </xsl:apply-templates>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:for-each>

  <!-- A typedef of a structure of this header gives the structure's page;
       any other typedef a page like a call's. -->
  <xsl:for-each select="$typedefs">
    <xsl:variable name="record" select="$file/innerclass[@refid = current()/type/ref/@refid]"/>
    <xsl:call-template name="write-page">
      <xsl:with-param name="name" select="name"/>
      <xsl:with-param name="body">
        <xsl:choose>
          <xsl:when test="$record and not(contains(type, '*'))">
            <xsl:call-template name="record-page">
              <xsl:with-param name="name" select="name"/>
              <xsl:with-param name="struct" select="document(concat($record/@refid, '.xml'), .)/doxygen/compounddef"/>
              <xsl:with-param name="typedef" select="."/>
              <xsl:with-param name="include" select="$include"/>
              <xsl:with-param name="headerpage" select="$headerpage"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:otherwise>
            <xsl:apply-templates select="." mode="page">
              <xsl:with-param name="include" select="$include"/>
              <xsl:with-param name="headerpage" select="$headerpage"/>
            </xsl:apply-templates>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:for-each>
  <xsl:for-each select="innerclass[not(@refid = $typedefs/type/ref/@refid)]">
    <xsl:call-template name="write-page">
      <xsl:with-param name="name" select="."/>
      <xsl:with-param name="body">
        <xsl:call-template name="record-page">
          <xsl:with-param name="name" select="string(.)"/>
          <xsl:with-param name="struct" select="document(concat(@refid, '.xml'), .)/doxygen/compounddef"/>
          <xsl:with-param name="include" select="$include"/>
          <xsl:with-param name="headerpage" select="$headerpage"/>
        </xsl:call-template>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:for-each>

  <xsl:call-template name="write-page">
    <xsl:with-param name="name" select="$headerpage"/>
    <xsl:with-param name="body">
      <xsl:apply-templates select="." mode="headerpage">
        <xsl:with-param name="headerpage" select="$headerpage"/>
        <xsl:with-param name="include" select="$include"/>
      </xsl:apply-templates>
    </xsl:with-param>
  </xsl:call-template>
</xsl:template>

<xsl:template name="write-page">
  <xsl:param name="name"/>
  <xsl:param name="body"/>
  <exsl:document href="{$outdir}/man3/{$name}.3" method="text" encoding="UTF-8">
    <xsl:call-template name="clean">
      <xsl:with-param name="text" select="string($body)"/>
    </xsl:call-template>
  </exsl:document>
  <xsl:value-of select="concat($name, $nl)"/>
</xsl:template>

<!-- ===== One page per function, variable, macro or non-structure type ===== -->

<xsl:template match="memberdef" mode="page">
  <xsl:param name="include"/>
  <xsl:param name="headerpage"/>
  <xsl:variable name="dd" select="detaileddescription"/>
  <xsl:variable name="retvals" select="$dd/para/parameterlist[@kind='retval']/parameteritem"/>
  <xsl:variable name="errors" select="$retvals[starts-with(normalize-space(parameternamelist/parametername), '-E')
                                      or normalize-space(parameternamelist/parametername) = '-errno']"/>
  <xsl:variable name="values" select="$retvals[count(. | $errors) != count($errors)]"/>
  <xsl:variable name="call" select="@kind = 'function' or (@kind = 'define' and param)"/>

  <xsl:call-template name="th">
    <xsl:with-param name="name" select="name"/>
  </xsl:call-template>

  <xsl:text>.SH NAME&#10;</xsl:text>
  <xsl:call-template name="name-line">
    <xsl:with-param name="name" select="name"/>
    <xsl:with-param name="brief" select="briefdescription"/>
  </xsl:call-template>

  <xsl:text>.SH SYNOPSIS&#10;.nf&#10;</xsl:text>
  <xsl:value-of select="concat('.B #include &lt;', $include, '&gt;', $nl)"/>
  <xsl:text>.PP&#10;</xsl:text>
  <xsl:apply-templates select="." mode="synopsis"/>
  <xsl:text>.fi&#10;</xsl:text>

  <xsl:text>.SH DESCRIPTION&#10;</xsl:text>
  <xsl:call-template name="lead">
    <xsl:with-param name="subject">
      <xsl:text>\fB</xsl:text>
      <xsl:call-template name="escape"><xsl:with-param name="s" select="name"/></xsl:call-template>
      <xsl:text>\fR</xsl:text>
      <xsl:if test="$call">()</xsl:if>
    </xsl:with-param>
    <xsl:with-param name="verb">
      <xsl:if test="not($call)">is</xsl:if>
    </xsl:with-param>
    <xsl:with-param name="brief" select="briefdescription"/>
  </xsl:call-template>
  <xsl:apply-templates select="$dd/para" mode="block"/>
  <xsl:if test="$dd/para/parameterlist[@kind='param']">
    <xsl:text>.SS Parameters&#10;</xsl:text>
    <xsl:apply-templates select="$dd/para/parameterlist[@kind='param']/parameteritem" mode="item"/>
  </xsl:if>

  <xsl:if test="$dd/para/simplesect[@kind='return'] or $values">
    <xsl:text>.SH RETURN VALUE&#10;</xsl:text>
    <xsl:apply-templates select="$dd/para/simplesect[@kind='return']/para" mode="block"/>
    <xsl:apply-templates select="$values" mode="item"/>
  </xsl:if>
  <xsl:if test="$errors">
    <xsl:text>.SH ERRORS&#10;</xsl:text>
    <xsl:apply-templates select="$errors" mode="item"/>
  </xsl:if>

  <xsl:call-template name="sections">
    <xsl:with-param name="dd" select="$dd"/>
  </xsl:call-template>
  <xsl:call-template name="see-also">
    <xsl:with-param name="dd" select="$dd"/>
    <xsl:with-param name="headerpage" select="$headerpage"/>
  </xsl:call-template>
</xsl:template>

<!-- The sections of @par, then the notes. -->
<xsl:template name="sections">
  <xsl:param name="dd"/>
  <xsl:for-each select="$dd/para/simplesect[@kind='par']">
    <xsl:value-of select="concat('.SH ', translate(normalize-space(title), $lower, $upper), $nl)"/>
    <xsl:apply-templates select="para" mode="block"/>
  </xsl:for-each>

  <xsl:variable name="notes" select="$dd/para/simplesect[@kind='note' or @kind='warning' or @kind='attention'
                                     or @kind='remark' or @kind='pre' or @kind='post' or @kind='invariant']"/>
  <xsl:if test="$notes">
    <xsl:text>.SH NOTES&#10;</xsl:text>
    <xsl:apply-templates select="$notes/para" mode="block"/>
  </xsl:if>
</xsl:template>

<xsl:template name="see-also">
  <xsl:param name="dd"/>
  <xsl:param name="headerpage"/>
  <xsl:text>.SH SEE ALSO&#10;\&amp;</xsl:text>
  <xsl:for-each select="$dd/para/simplesect[@kind='see']/para">
    <xsl:apply-templates select="node()" mode="seealso"/>
    <xsl:text>, </xsl:text>
  </xsl:for-each>
  <xsl:value-of select="concat('\fB', $headerpage, '\fR(3)', $nl)"/>
</xsl:template>

<!-- ===== The page of a structure ===== -->

<!-- NAME: the page's name. STRUCT: the structure's compounddef. TYPEDEF:
     the typedef that names it, if any; its comment then documents it. -->
<xsl:template name="record-page">
  <xsl:param name="name"/>
  <xsl:param name="struct"/>
  <xsl:param name="typedef" select="/.."/>
  <xsl:param name="include"/>
  <xsl:param name="headerpage"/>
  <!-- Doxygen gives a typedef's comment to the structure as well: one of
       the two is the documentation, the typedef's where it has one. -->
  <xsl:variable name="tb" select="$typedef/briefdescription[normalize-space(.) != '']"/>
  <xsl:variable name="brief" select="$tb | $struct/briefdescription[not($tb)]"/>
  <xsl:variable name="td" select="$typedef/detaileddescription[normalize-space(.) != '']"/>
  <xsl:variable name="dd" select="$td | $struct/detaileddescription[not($td)]"/>
  <xsl:variable name="fields" select="$struct/sectiondef/memberdef[@kind='variable']"/>
  <xsl:variable name="display">
    <xsl:choose>
      <xsl:when test="$typedef"><xsl:value-of select="$name"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="concat($struct/@kind, ' ', $struct/compoundname)"/></xsl:otherwise>
    </xsl:choose>
  </xsl:variable>

  <xsl:call-template name="th">
    <xsl:with-param name="name" select="$name"/>
  </xsl:call-template>
  <xsl:text>.SH NAME&#10;</xsl:text>
  <xsl:call-template name="name-line">
    <xsl:with-param name="name" select="$name"/>
    <xsl:with-param name="brief" select="$brief"/>
  </xsl:call-template>

  <xsl:text>.SH SYNOPSIS&#10;.nf&#10;</xsl:text>
  <xsl:value-of select="concat('.B #include &lt;', $include, '&gt;', $nl)"/>
  <xsl:text>.PP&#10;</xsl:text>
  <xsl:call-template name="bold-line">
    <xsl:with-param name="s">
      <xsl:if test="$typedef">typedef </xsl:if>
      <xsl:value-of select="concat($struct/@kind, ' ', $struct/compoundname, ' {')"/>
    </xsl:with-param>
  </xsl:call-template>
  <xsl:for-each select="$fields">
    <xsl:call-template name="bold-line">
      <xsl:with-param name="s">
        <xsl:text>    </xsl:text>
        <xsl:call-template name="declarator"/>
        <xsl:text>;</xsl:text>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:for-each>
  <xsl:call-template name="bold-line">
    <xsl:with-param name="s">
      <xsl:text>}</xsl:text>
      <xsl:if test="$typedef"><xsl:value-of select="concat(' ', $name)"/></xsl:if>
      <xsl:text>;</xsl:text>
    </xsl:with-param>
  </xsl:call-template>
  <xsl:text>.fi&#10;</xsl:text>

  <xsl:text>.SH DESCRIPTION&#10;</xsl:text>
  <xsl:call-template name="lead">
    <xsl:with-param name="subject">
      <xsl:text>\fB</xsl:text>
      <xsl:call-template name="escape"><xsl:with-param name="s" select="$display"/></xsl:call-template>
      <xsl:text>\fR</xsl:text>
    </xsl:with-param>
    <xsl:with-param name="verb" select="'is'"/>
    <xsl:with-param name="brief" select="$brief"/>
  </xsl:call-template>
  <xsl:apply-templates select="$dd/para" mode="block"/>

  <xsl:if test="$fields">
    <xsl:text>.SH FIELDS&#10;</xsl:text>
    <xsl:for-each select="$fields">
      <xsl:text>.TP&#10;\&amp;\fB</xsl:text>
      <xsl:call-template name="escape">
        <xsl:with-param name="s"><xsl:call-template name="declarator"/></xsl:with-param>
      </xsl:call-template>
      <xsl:value-of select="concat('\fR', $nl)"/>
      <xsl:call-template name="indented-paras">
        <xsl:with-param name="paras" select="briefdescription/para | detaileddescription/para"/>
      </xsl:call-template>
    </xsl:for-each>
  </xsl:if>

  <xsl:call-template name="sections">
    <xsl:with-param name="dd" select="$dd"/>
  </xsl:call-template>
  <xsl:call-template name="see-also">
    <xsl:with-param name="dd" select="$dd"/>
    <xsl:with-param name="headerpage" select="$headerpage"/>
  </xsl:call-template>
</xsl:template>

<!-- .TH and NAME -->
<xsl:template name="th">
  <xsl:param name="name"/>
  <xsl:text>.TH </xsl:text>
  <xsl:call-template name="escape"><xsl:with-param name="s" select="$name"/></xsl:call-template>
  <xsl:value-of select="concat(' 3 &quot;', $date, '&quot; &quot;libtorm ', $version, '&quot; &quot;')"/>
  <!-- The header line holds NAME(3) at both ends, and the title between
       them only where it fits into the 78 columns that man formats at
       MANWIDTH=80 (groff lets them overlap). -->
  <xsl:if test="2 * (string-length($name) + 3) + string-length($title) + 2 &lt;= $width + 7">
    <xsl:value-of select="$title"/>
  </xsl:if>
  <xsl:value-of select="concat('&quot;', $nl)"/>
  <!-- Identifiers fill the text: neither hyphenated nor spread apart. -->
  <xsl:value-of select="concat('.nh', $nl, '.ad l', $nl)"/>
</xsl:template>

<!-- A brief comment without its final full stop. -->
<xsl:template name="no-stop">
  <xsl:param name="s"/>
  <xsl:choose>
    <xsl:when test="substring($s, string-length($s)) = '.'">
      <xsl:value-of select="substring($s, 1, string-length($s) - 1)"/>
    </xsl:when>
    <xsl:otherwise><xsl:value-of select="$s"/></xsl:otherwise>
  </xsl:choose>
</xsl:template>

<!-- "Runs one command" reads "runs one command" after a name; an initial
     word in capitals (INI, PID) keeps them. -->
<xsl:template name="lower-first">
  <xsl:param name="s"/>
  <xsl:choose>
    <xsl:when test="contains($upper, substring($s, 2, 1)) and substring($s, 2, 1) != ''">
      <xsl:value-of select="$s"/>
    </xsl:when>
    <xsl:otherwise>
      <xsl:value-of select="concat(translate(substring($s, 1, 1), $upper, $lower), substring($s, 2))"/>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<xsl:template name="name-line">
  <xsl:param name="name"/>
  <xsl:param name="brief"/>
  <xsl:variable name="b1">
    <xsl:call-template name="no-stop"><xsl:with-param name="s" select="normalize-space($brief)"/></xsl:call-template>
  </xsl:variable>
  <xsl:text>\&amp;</xsl:text>
  <xsl:call-template name="escape"><xsl:with-param name="s" select="$name"/></xsl:call-template>
  <xsl:text> \- </xsl:text>
  <xsl:call-template name="escape">
    <xsl:with-param name="s">
      <xsl:call-template name="lower-first"><xsl:with-param name="s" select="$b1"/></xsl:call-template>
    </xsl:with-param>
  </xsl:call-template>
  <xsl:value-of select="$nl"/>
</xsl:template>

<!-- The first sentence of DESCRIPTION: SUBJECT (roff text), VERB if any,
     then the brief comment with its first letter in lower case. -->
<xsl:template name="lead">
  <xsl:param name="subject"/>
  <xsl:param name="verb" select="''"/>
  <xsl:param name="brief"/>
  <xsl:variable name="b">
    <xsl:call-template name="brief-text"><xsl:with-param name="brief" select="$brief"/></xsl:call-template>
  </xsl:variable>
  <xsl:if test="$b != ''">
    <xsl:value-of select="concat('.PP', $nl, '\&amp;', $subject, ' ')"/>
    <xsl:if test="normalize-space($verb) != ''"><xsl:value-of select="concat(normalize-space($verb), ' ')"/></xsl:if>
    <xsl:call-template name="lower-first"><xsl:with-param name="s" select="$b"/></xsl:call-template>
    <xsl:value-of select="$nl"/>
  </xsl:if>
</xsl:template>

<!-- ===== Synopsis lines ===== -->

<!-- One line of bold text. -->
<xsl:template name="bold-line">
  <xsl:param name="s"/>
  <xsl:text>.B "</xsl:text>
  <xsl:call-template name="quoted"><xsl:with-param name="s" select="$s"/></xsl:call-template>
  <xsl:value-of select="concat('&quot;', $nl)"/>
</xsl:template>

<!-- The declaration of the context's memberdef or param: "char *name",
     "char name[65]", "int (*name)(torm_params *, torm_params *)". -->
<xsl:template name="declarator">
  <xsl:param name="name" select="name | declname"/>
  <xsl:variable name="type" select="normalize-space(type)"/>
  <xsl:choose>
    <xsl:when test="contains($type, '(*)')">
      <xsl:value-of select="concat(normalize-space(substring-before($type, '(*)')), ' (*', $name, ')',
                                   substring-after($type, '(*)'), normalize-space(array))"/>
    </xsl:when>
    <xsl:when test="substring($type, string-length($type) - 1) = '(*'">
      <xsl:value-of select="concat(normalize-space(substring($type, 1, string-length($type) - 2)), ' (*', $name,
                                   normalize-space(argsstring))"/>
    </xsl:when>
    <xsl:otherwise>
      <xsl:call-template name="typed">
        <xsl:with-param name="type" select="$type"/>
        <xsl:with-param name="name" select="$name"/>
      </xsl:call-template>
      <xsl:value-of select="normalize-space(argsstring)"/>
      <xsl:value-of select="normalize-space(array)"/>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<xsl:template match="memberdef[@kind='function']" mode="synopsis">
  <xsl:variable name="head">
    <xsl:call-template name="typed">
      <xsl:with-param name="type" select="normalize-space(type)"/>
      <xsl:with-param name="name" select="name"/>
    </xsl:call-template>
    <xsl:text>(</xsl:text>
  </xsl:variable>
  <xsl:choose>
    <xsl:when test="not(param[declname])">
      <xsl:call-template name="bold-line">
        <xsl:with-param name="s">
          <xsl:value-of select="$head"/>
          <xsl:for-each select="param">
            <xsl:value-of select="normalize-space(type)"/>
            <xsl:if test="position() != last()">, </xsl:if>
          </xsl:for-each>
          <xsl:text>);</xsl:text>
        </xsl:with-param>
      </xsl:call-template>
    </xsl:when>
    <xsl:otherwise>
      <!-- Under the parenthesis while every parameter fits there. -->
      <xsl:variable name="overflow">
        <xsl:for-each select="param">
          <xsl:variable name="t"><xsl:call-template name="declarator"/></xsl:variable>
          <xsl:if test="string-length($head) + string-length($t) + 2 > $width">x</xsl:if>
        </xsl:for-each>
      </xsl:variable>
      <xsl:variable name="indent">
        <xsl:choose>
          <xsl:when test="$overflow = ''"><xsl:value-of select="substring($blanks, 1, string-length($head))"/></xsl:when>
          <xsl:otherwise><xsl:text>    </xsl:text></xsl:otherwise>
        </xsl:choose>
      </xsl:variable>
      <xsl:if test="$overflow != ''">
        <xsl:call-template name="bold-line"><xsl:with-param name="s" select="$head"/></xsl:call-template>
      </xsl:if>
      <xsl:for-each select="param">
        <xsl:variable name="lead">
          <xsl:choose>
            <xsl:when test="position() = 1 and $overflow = ''"><xsl:value-of select="$head"/></xsl:when>
            <xsl:otherwise><xsl:value-of select="$indent"/></xsl:otherwise>
          </xsl:choose>
        </xsl:variable>
        <xsl:variable name="tail">
          <xsl:choose>
            <xsl:when test="position() = last()">);</xsl:when>
            <xsl:otherwise>,</xsl:otherwise>
          </xsl:choose>
        </xsl:variable>
        <xsl:variable name="t" select="normalize-space(type)"/>
        <xsl:choose>
          <xsl:when test="declname">
            <!-- The type in bold, the name in italics. -->
            <xsl:variable name="before">
              <xsl:choose>
                <xsl:when test="contains($t, '(*)')">
                  <xsl:value-of select="concat(normalize-space(substring-before($t, '(*)')), ' (*')"/>
                </xsl:when>
                <xsl:when test="substring($t, string-length($t)) = '*'"><xsl:value-of select="$t"/></xsl:when>
                <xsl:otherwise><xsl:value-of select="concat($t, ' ')"/></xsl:otherwise>
              </xsl:choose>
            </xsl:variable>
            <xsl:variable name="after">
              <xsl:if test="contains($t, '(*)')">
                <xsl:value-of select="concat(')', substring-after($t, '(*)'))"/>
              </xsl:if>
              <xsl:value-of select="normalize-space(array)"/>
            </xsl:variable>
            <xsl:text>.BI "</xsl:text>
            <xsl:call-template name="quoted"><xsl:with-param name="s" select="concat($lead, $before)"/></xsl:call-template>
            <xsl:text>" </xsl:text>
            <xsl:call-template name="escape"><xsl:with-param name="s" select="declname"/></xsl:call-template>
            <xsl:text> "</xsl:text>
            <xsl:call-template name="quoted"><xsl:with-param name="s" select="$after"/></xsl:call-template>
            <xsl:value-of select="concat($tail, '&quot;', $nl)"/>
          </xsl:when>
          <xsl:otherwise>
            <xsl:call-template name="bold-line">
              <xsl:with-param name="s" select="concat($lead, $t, $tail)"/>
            </xsl:call-template>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:for-each>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<xsl:template match="memberdef[@kind='variable']" mode="synopsis">
  <xsl:call-template name="bold-line">
    <xsl:with-param name="s">
      <xsl:text>extern </xsl:text>
      <xsl:call-template name="declarator"/>
      <xsl:text>;</xsl:text>
    </xsl:with-param>
  </xsl:call-template>
</xsl:template>

<!-- "#define NAME(ARGS) VALUE", the value on continuation lines when the
     whole is too wide. -->
<xsl:template match="memberdef[@kind='define']" mode="synopsis">
  <xsl:variable name="head">
    <xsl:value-of select="concat('#define ', name)"/>
    <xsl:if test="param">
      <xsl:text>(</xsl:text>
      <xsl:for-each select="param">
        <xsl:value-of select="normalize-space(defname)"/>
        <xsl:if test="position() != last()">, </xsl:if>
      </xsl:for-each>
      <xsl:text>)</xsl:text>
    </xsl:if>
  </xsl:variable>
  <xsl:variable name="value" select="normalize-space(initializer)"/>
  <xsl:choose>
    <xsl:when test="$value = ''">
      <xsl:call-template name="bold-line"><xsl:with-param name="s" select="$head"/></xsl:call-template>
    </xsl:when>
    <xsl:when test="string-length($head) + 1 + string-length($value) &lt;= $width">
      <xsl:call-template name="bold-line"><xsl:with-param name="s" select="concat($head, ' ', $value)"/></xsl:call-template>
    </xsl:when>
    <xsl:otherwise>
      <xsl:call-template name="bold-line"><xsl:with-param name="s" select="concat($head, ' \')"/></xsl:call-template>
      <xsl:call-template name="wrap-words">
        <xsl:with-param name="s" select="$value"/>
        <xsl:with-param name="indent" select="'    '"/>
        <xsl:with-param name="sep" select="', '"/>
      </xsl:call-template>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<!-- The parts of S between the separators SEP as bold lines of at most
     $width characters, each starting with INDENT and each but the last
     ending in SEP (less its blanks) and " \". -->
<xsl:template name="wrap-words">
  <xsl:param name="s"/>
  <xsl:param name="indent"/>
  <xsl:param name="sep" select="' '"/>
  <xsl:param name="line" select="''"/>
  <xsl:variable name="word" select="substring-before(concat($s, $sep), $sep)"/>
  <xsl:variable name="rest" select="substring-after($s, $sep)"/>
  <xsl:variable name="end" select="concat(normalize-space($sep), ' \')"/>
  <xsl:variable name="candidate">
    <xsl:choose>
      <xsl:when test="$line = ''"><xsl:value-of select="concat($indent, $word)"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="concat($line, $sep, $word)"/></xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:choose>
    <xsl:when test="$s = ''">
      <xsl:if test="$line != ''">
        <xsl:call-template name="bold-line"><xsl:with-param name="s" select="$line"/></xsl:call-template>
      </xsl:if>
    </xsl:when>
    <xsl:when test="$line != '' and string-length($candidate) + string-length($end) > $width">
      <xsl:call-template name="bold-line"><xsl:with-param name="s" select="concat($line, $end)"/></xsl:call-template>
      <xsl:call-template name="wrap-words">
        <xsl:with-param name="s" select="$s"/>
        <xsl:with-param name="indent" select="$indent"/>
        <xsl:with-param name="sep" select="$sep"/>
      </xsl:call-template>
    </xsl:when>
    <xsl:otherwise>
      <xsl:call-template name="wrap-words">
        <xsl:with-param name="s" select="$rest"/>
        <xsl:with-param name="indent" select="$indent"/>
        <xsl:with-param name="sep" select="$sep"/>
        <xsl:with-param name="line" select="$candidate"/>
      </xsl:call-template>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<!-- A function pointer type: "typedef int (*name)(...);", its parameters
     one a line when the whole is too wide. Any other: its definition. -->
<xsl:template match="memberdef[@kind='typedef']" mode="synopsis">
  <xsl:variable name="type" select="normalize-space(type)"/>
  <xsl:variable name="args" select="normalize-space(argsstring)"/>
  <xsl:choose>
    <xsl:when test="substring($type, string-length($type) - 1) = '(*' and starts-with($args, ')(')">
      <xsl:call-template name="list-lines">
        <xsl:with-param name="head" select="concat('typedef ', normalize-space(substring($type, 1, string-length($type) - 2)),
                                                   ' (*', name, ')(')"/>
        <xsl:with-param name="items" select="substring(substring-after($args, ')('), 1,
                                                       string-length(substring-after($args, ')(')) - 1)"/>
        <xsl:with-param name="tail" select="');'"/>
      </xsl:call-template>
    </xsl:when>
    <xsl:otherwise>
      <xsl:call-template name="bold-line">
        <xsl:with-param name="s" select="concat(normalize-space(definition), ';')"/>
      </xsl:call-template>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<!-- HEAD, the ", "-separated ITEMS and TAIL as bold lines: on one line when
     it fits, else one item a line under the end of HEAD, or indented by four
     when that is too wide. -->
<xsl:template name="list-lines">
  <xsl:param name="head"/>
  <xsl:param name="items"/>
  <xsl:param name="tail"/>
  <xsl:choose>
    <xsl:when test="string-length($head) + string-length($items) + string-length($tail) &lt;= $width">
      <xsl:call-template name="bold-line"><xsl:with-param name="s" select="concat($head, $items, $tail)"/></xsl:call-template>
    </xsl:when>
    <xsl:otherwise>
      <xsl:variable name="longest">
        <xsl:call-template name="longest-item"><xsl:with-param name="items" select="$items"/></xsl:call-template>
      </xsl:variable>
      <xsl:choose>
        <xsl:when test="string-length($head) + $longest + string-length($tail) &lt;= $width">
          <xsl:call-template name="item-lines">
            <xsl:with-param name="items" select="$items"/>
            <xsl:with-param name="lead" select="$head"/>
            <xsl:with-param name="indent" select="substring($blanks, 1, string-length($head))"/>
            <xsl:with-param name="tail" select="$tail"/>
          </xsl:call-template>
        </xsl:when>
        <xsl:otherwise>
          <xsl:call-template name="bold-line"><xsl:with-param name="s" select="$head"/></xsl:call-template>
          <xsl:call-template name="item-lines">
            <xsl:with-param name="items" select="$items"/>
            <xsl:with-param name="lead" select="'    '"/>
            <xsl:with-param name="indent" select="'    '"/>
            <xsl:with-param name="tail" select="$tail"/>
          </xsl:call-template>
        </xsl:otherwise>
      </xsl:choose>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<xsl:template name="longest-item">
  <xsl:param name="items"/>
  <xsl:param name="max" select="0"/>
  <xsl:variable name="item" select="substring-before(concat($items, ', '), ', ')"/>
  <xsl:variable name="m">
    <xsl:choose>
      <xsl:when test="string-length($item) + 1 > $max"><xsl:value-of select="string-length($item) + 1"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="$max"/></xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:choose>
    <xsl:when test="contains($items, ', ')">
      <xsl:call-template name="longest-item">
        <xsl:with-param name="items" select="substring-after($items, ', ')"/>
        <xsl:with-param name="max" select="$m"/>
      </xsl:call-template>
    </xsl:when>
    <xsl:otherwise><xsl:value-of select="$m"/></xsl:otherwise>
  </xsl:choose>
</xsl:template>

<xsl:template name="item-lines">
  <xsl:param name="items"/>
  <xsl:param name="lead"/>
  <xsl:param name="indent"/>
  <xsl:param name="tail"/>
  <xsl:choose>
    <xsl:when test="contains($items, ', ')">
      <xsl:call-template name="bold-line">
        <xsl:with-param name="s" select="concat($lead, substring-before($items, ', '), ',')"/>
      </xsl:call-template>
      <xsl:call-template name="item-lines">
        <xsl:with-param name="items" select="substring-after($items, ', ')"/>
        <xsl:with-param name="lead" select="$indent"/>
        <xsl:with-param name="indent" select="$indent"/>
        <xsl:with-param name="tail" select="$tail"/>
      </xsl:call-template>
    </xsl:when>
    <xsl:otherwise>
      <xsl:call-template name="bold-line"><xsl:with-param name="s" select="concat($lead, $items, $tail)"/></xsl:call-template>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<!-- "int" "f" gives "int f", "char *" "f" gives "char *f". -->
<xsl:template name="typed">
  <xsl:param name="type"/>
  <xsl:param name="name"/>
  <xsl:value-of select="$type"/>
  <xsl:if test="substring($type, string-length($type)) != '*'"><xsl:text> </xsl:text></xsl:if>
  <xsl:value-of select="$name"/>
</xsl:template>

<!-- ===== The page of a header ===== -->

<xsl:template match="compounddef" mode="headerpage">
  <xsl:param name="headerpage"/>
  <xsl:param name="include"/>
  <xsl:variable name="members" select="sectiondef/memberdef[normalize-space(briefdescription) != ''
                                       or normalize-space(detaileddescription) != '']"/>
  <xsl:variable name="typedefs" select="$members[@kind='typedef']"/>
  <xsl:call-template name="th">
    <xsl:with-param name="name" select="$headerpage"/>
  </xsl:call-template>
  <xsl:text>.SH NAME&#10;</xsl:text>
  <xsl:call-template name="name-line">
    <xsl:with-param name="name" select="$headerpage"/>
    <xsl:with-param name="brief" select="briefdescription"/>
  </xsl:call-template>
  <xsl:text>.SH SYNOPSIS&#10;.nf&#10;</xsl:text>
  <xsl:value-of select="concat('.B #include &lt;', $include, '&gt;', $nl)"/>
  <xsl:text>.fi&#10;.SH DESCRIPTION&#10;</xsl:text>
  <xsl:call-template name="lead">
    <xsl:with-param name="subject" select="concat('The header \fB&lt;', $include, '&gt;\fR')"/>
    <xsl:with-param name="verb" select="'covers'"/>
    <xsl:with-param name="brief" select="briefdescription"/>
  </xsl:call-template>
  <xsl:apply-templates select="detaileddescription/para" mode="block"/>

  <!-- Every type has its page: the structures first, then the typedefs. -->
  <xsl:variable name="structs" select="innerclass[not(@refid = $typedefs/type/ref/@refid)]"/>
  <xsl:if test="$structs or $typedefs">
    <xsl:text>.SH TYPES&#10;</xsl:text>
    <xsl:for-each select="$structs">
      <xsl:variable name="def" select="document(concat(@refid, '.xml'), .)/doxygen/compounddef"/>
      <xsl:value-of select="concat('.TP', $nl, '\&amp;\fB', $def/@kind, ' ')"/>
      <xsl:call-template name="escape"><xsl:with-param name="s" select="string(.)"/></xsl:call-template>
      <xsl:text>\fR, \fB</xsl:text>
      <xsl:call-template name="escape"><xsl:with-param name="s" select="string(.)"/></xsl:call-template>
      <xsl:value-of select="concat('\fR(3)', $nl, '\&amp;')"/>
      <xsl:call-template name="brief-text"><xsl:with-param name="brief" select="$def/briefdescription"/></xsl:call-template>
      <xsl:value-of select="$nl"/>
    </xsl:for-each>
    <xsl:call-template name="member-list">
      <xsl:with-param name="members" select="$typedefs"/>
    </xsl:call-template>
  </xsl:if>

  <xsl:if test="$members[@kind='define']">
    <xsl:text>.SH MACROS&#10;</xsl:text>
    <xsl:call-template name="member-list">
      <xsl:with-param name="members" select="$members[@kind='define']"/>
    </xsl:call-template>
  </xsl:if>
  <xsl:if test="$members[@kind='variable']">
    <xsl:text>.SH VARIABLES&#10;</xsl:text>
    <xsl:call-template name="member-list">
      <xsl:with-param name="members" select="$members[@kind='variable']"/>
    </xsl:call-template>
  </xsl:if>
  <xsl:if test="$members[@kind='function']">
    <xsl:text>.SH FUNCTIONS&#10;</xsl:text>
    <xsl:call-template name="member-list">
      <xsl:with-param name="members" select="$members[@kind='function']"/>
    </xsl:call-template>
  </xsl:if>

  <xsl:text>.SH SEE ALSO&#10;\&amp;\fBlibtorm\fR(7)</xsl:text>
  <xsl:variable name="self" select="compoundname"/>
  <xsl:for-each select="$index/doxygenindex/compound[@kind='file'][name != $self]">
    <xsl:text>, \fB</xsl:text>
    <xsl:call-template name="header-page-name"><xsl:with-param name="file" select="name"/></xsl:call-template>
    <xsl:text>\fR(3)</xsl:text>
  </xsl:for-each>
  <xsl:value-of select="$nl"/>
</xsl:template>

<!-- A name with its page and its brief comment; an internal macro (its
     name ends in '_') has no page. -->
<xsl:template name="member-list">
  <xsl:param name="members"/>
  <xsl:for-each select="$members">
    <xsl:text>.TP&#10;\&amp;\fB</xsl:text>
    <xsl:call-template name="escape"><xsl:with-param name="s" select="name"/></xsl:call-template>
    <xsl:text>\fR</xsl:text>
    <xsl:if test="@kind != 'define' or substring(name, string-length(name)) != '_'">(3)</xsl:if>
    <xsl:value-of select="concat($nl, '\&amp;')"/>
    <xsl:call-template name="brief-text"><xsl:with-param name="brief" select="briefdescription"/></xsl:call-template>
    <xsl:value-of select="$nl"/>
  </xsl:for-each>
</xsl:template>

<!-- A brief comment as roff text, ending in one full stop. -->
<xsl:template name="brief-text">
  <xsl:param name="brief"/>
  <xsl:variable name="text">
    <xsl:apply-templates select="$brief/para/node()" mode="inline"/>
  </xsl:variable>
  <xsl:variable name="b1">
    <xsl:call-template name="no-stop"><xsl:with-param name="s" select="normalize-space($text)"/></xsl:call-template>
  </xsl:variable>
  <xsl:if test="$b1 != ''"><xsl:value-of select="concat($b1, '.')"/></xsl:if>
</xsl:template>

<!-- ===== Paragraphs, lists, tagged items ===== -->

<!-- A paragraph that holds nothing but parameter lists and sections
     rendered elsewhere gives no output. -->
<xsl:template match="para" mode="block">
  <xsl:param name="lead" select="'.PP'"/>
  <xsl:param name="nest" select="''"/>
  <xsl:variable name="own" select="node()[not(self::parameterlist or self::simplesect)]"/>
  <xsl:if test="normalize-space($own) != '' or $own[self::*]">
    <xsl:if test="$lead != ''"><xsl:value-of select="concat($nl, $lead)"/></xsl:if>
    <xsl:value-of select="concat($nl, '\&amp;')"/>
    <xsl:apply-templates select="node()" mode="inline">
      <xsl:with-param name="nest" select="$nest"/>
      <xsl:with-param name="cont">
        <xsl:choose>
          <xsl:when test="$nest != ''">.IP</xsl:when>
          <xsl:otherwise>.PP</xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
    </xsl:apply-templates>
    <xsl:value-of select="$nl"/>
  </xsl:if>
</xsl:template>

<!-- The body of a .TP item or of a list item: the first paragraph right
     after the tag, the others as further indented paragraphs. -->
<xsl:template name="indented-paras">
  <xsl:param name="paras"/>
  <xsl:for-each select="$paras">
    <xsl:apply-templates select="." mode="block">
      <xsl:with-param name="lead">
        <xsl:if test="position() != 1">.IP</xsl:if>
      </xsl:with-param>
      <xsl:with-param name="nest" select="'1'"/>
    </xsl:apply-templates>
  </xsl:for-each>
</xsl:template>

<!-- A parameter, return value or error: the name as the tag. -->
<xsl:template match="parameteritem" mode="item">
  <xsl:text>.TP&#10;\&amp;</xsl:text>
  <xsl:for-each select="parameternamelist/parametername">
    <xsl:choose>
      <xsl:when test="ancestor::parameterlist[@kind='param']">
        <xsl:text>\fI</xsl:text>
        <xsl:call-template name="escape"><xsl:with-param name="s" select="normalize-space(.)"/></xsl:call-template>
        <xsl:text>\fR</xsl:text>
        <xsl:choose>
          <xsl:when test="@direction = 'inout'"> [in,out]</xsl:when>
          <xsl:when test="@direction"><xsl:value-of select="concat(' [', @direction, ']')"/></xsl:when>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <xsl:text>\fB</xsl:text>
        <xsl:call-template name="escape"><xsl:with-param name="s" select="normalize-space(.)"/></xsl:call-template>
        <xsl:text>\fR</xsl:text>
      </xsl:otherwise>
    </xsl:choose>
    <xsl:if test="position() != last()">, </xsl:if>
  </xsl:for-each>
  <xsl:value-of select="$nl"/>
  <xsl:call-template name="indented-paras">
    <xsl:with-param name="paras" select="parameterdescription/para"/>
  </xsl:call-template>
</xsl:template>

<xsl:template match="itemizedlist | orderedlist" mode="inline">
  <xsl:param name="nest" select="''"/>
  <xsl:value-of select="$nl"/>
  <xsl:if test="$nest != ''"><xsl:value-of select="concat('.RS', $nl)"/></xsl:if>
  <xsl:for-each select="listitem">
    <xsl:choose>
      <xsl:when test="parent::orderedlist"><xsl:value-of select="concat('.IP ', position(), '. 4', $nl)"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="concat('.IP \(bu 2', $nl)"/></xsl:otherwise>
    </xsl:choose>
    <xsl:call-template name="indented-paras">
      <xsl:with-param name="paras" select="para"/>
    </xsl:call-template>
  </xsl:for-each>
  <xsl:if test="$nest != ''"><xsl:value-of select="concat('.RE', $nl)"/></xsl:if>
</xsl:template>

<xsl:template match="programlisting | verbatim | preformatted" mode="inline">
  <xsl:value-of select="concat($nl, '.PP', $nl, '.nf', $nl, '.RS', $nl)"/>
  <xsl:choose>
    <xsl:when test="codeline">
      <xsl:for-each select="codeline">
        <xsl:text>\&amp;</xsl:text>
        <xsl:apply-templates select="node()" mode="code"/>
        <xsl:value-of select="$nl"/>
      </xsl:for-each>
    </xsl:when>
    <xsl:otherwise>
      <xsl:call-template name="code-lines"><xsl:with-param name="s" select="string(.)"/></xsl:call-template>
    </xsl:otherwise>
  </xsl:choose>
  <xsl:value-of select="concat('.RE', $nl, '.fi', $nl)"/>
</xsl:template>

<xsl:template match="sp" mode="code"><xsl:text>\ </xsl:text></xsl:template>
<xsl:template match="text()" mode="code">
  <xsl:call-template name="escape"><xsl:with-param name="s" select="."/></xsl:call-template>
</xsl:template>

<!-- Each line of a verbatim block keeps its blanks: they become "\ ". -->
<xsl:template name="code-lines">
  <xsl:param name="s"/>
  <xsl:if test="$s != ''">
    <xsl:variable name="line">
      <xsl:choose>
        <xsl:when test="contains($s, $nl)"><xsl:value-of select="substring-before($s, $nl)"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$s"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:text>\&amp;</xsl:text>
    <xsl:call-template name="replace">
      <xsl:with-param name="s">
        <xsl:call-template name="escape"><xsl:with-param name="s" select="$line"/></xsl:call-template>
      </xsl:with-param>
      <xsl:with-param name="from" select="' '"/>
      <xsl:with-param name="to" select="'\ '"/>
    </xsl:call-template>
    <xsl:value-of select="$nl"/>
    <xsl:call-template name="code-lines">
      <xsl:with-param name="s" select="substring-after($s, $nl)"/>
    </xsl:call-template>
  </xsl:if>
</xsl:template>

<!-- ===== Inline text ===== -->

<xsl:template match="text()" mode="inline">
  <xsl:param name="cont" select="'.PP'"/>
  <!-- Text that goes on after a list inside the same paragraph. -->
  <xsl:if test="preceding-sibling::node()[1][self::itemizedlist or self::orderedlist or self::programlisting
                or self::verbatim or self::preformatted] and normalize-space(.) != ''">
    <xsl:value-of select="concat($cont, $nl, '\&amp;')"/>
  </xsl:if>
  <xsl:call-template name="escape">
    <xsl:with-param name="s" select="translate(., '&#10;&#9;', '  ')"/>
  </xsl:call-template>
</xsl:template>

<xsl:template match="computeroutput | bold | ref" mode="inline">
  <xsl:text>\fB</xsl:text>
  <xsl:apply-templates select="node()" mode="inline"/>
  <xsl:text>\fR</xsl:text>
</xsl:template>
<xsl:template match="emphasis" mode="inline">
  <xsl:text>\fI</xsl:text>
  <xsl:apply-templates select="node()" mode="inline"/>
  <xsl:text>\fR</xsl:text>
</xsl:template>
<xsl:template match="ulink" mode="inline">
  <xsl:apply-templates select="node()" mode="inline"/>
  <xsl:if test="normalize-space(.) != @url">
    <xsl:text> &lt;</xsl:text>
    <xsl:call-template name="escape"><xsl:with-param name="s" select="@url"/></xsl:call-template>
    <xsl:text>&gt;</xsl:text>
  </xsl:if>
</xsl:template>
<xsl:template match="linebreak" mode="inline"><xsl:value-of select="concat($nl, '.br', $nl, '\&amp;')"/></xsl:template>
<xsl:template match="ndash" mode="inline">\(en</xsl:template>
<xsl:template match="mdash" mode="inline">\(em</xsl:template>
<xsl:template match="lsquo" mode="inline">\(oq</xsl:template>
<xsl:template match="rsquo" mode="inline">\(cq</xsl:template>
<xsl:template match="ldquo" mode="inline">\(lq</xsl:template>
<xsl:template match="rdquo" mode="inline">\(rq</xsl:template>
<xsl:template match="nonbreakablespace" mode="inline">\ </xsl:template>
<xsl:template match="copy" mode="inline">\(co</xsl:template>
<xsl:template match="parameterlist | simplesect | anchor | indexentry | htmlonly | latexonly
                     | rtfonly | xmlonly | docbookonly | title" mode="inline"/>
<xsl:template match="*" mode="inline">
  <xsl:param name="nest" select="''"/>
  <xsl:param name="cont" select="'.PP'"/>
  <xsl:apply-templates select="node()" mode="inline">
    <xsl:with-param name="nest" select="$nest"/>
    <xsl:with-param name="cont" select="$cont"/>
  </xsl:apply-templates>
</xsl:template>

<!-- In SEE ALSO a reference to another call names its page. -->
<xsl:template match="ref[@kindref='member']" mode="seealso">
  <xsl:text>\fB</xsl:text>
  <xsl:call-template name="escape"><xsl:with-param name="s" select="normalize-space(.)"/></xsl:call-template>
  <xsl:text>\fR(3)</xsl:text>
</xsl:template>
<xsl:template match="text()" mode="seealso">
  <xsl:call-template name="escape">
    <xsl:with-param name="s" select="normalize-space(translate(., '&#10;', ' '))"/>
  </xsl:call-template>
  <xsl:if test="substring(normalize-space(.), string-length(normalize-space(.))) = ','"><xsl:text> </xsl:text></xsl:if>
</xsl:template>
<xsl:template match="*" mode="seealso">
  <xsl:apply-templates select="." mode="inline"/>
</xsl:template>

<!-- ===== Strings ===== -->

<!-- Text as roff reads it: a backslash is \e, a hyphen the minus sign \-
     (so that options and -EINVAL can be copied from the page). -->
<xsl:template name="escape">
  <xsl:param name="s"/>
  <xsl:call-template name="replace">
    <xsl:with-param name="s">
      <xsl:call-template name="replace">
        <xsl:with-param name="s" select="$s"/>
        <xsl:with-param name="from" select="'\'"/>
        <xsl:with-param name="to" select="'\e'"/>
      </xsl:call-template>
    </xsl:with-param>
    <xsl:with-param name="from" select="'-'"/>
    <xsl:with-param name="to" select="'\-'"/>
  </xsl:call-template>
</xsl:template>

<!-- Text inside a quoted macro argument: escaped, and its quotes as \(dq. -->
<xsl:template name="quoted">
  <xsl:param name="s"/>
  <xsl:call-template name="replace">
    <xsl:with-param name="s">
      <xsl:call-template name="escape"><xsl:with-param name="s" select="$s"/></xsl:call-template>
    </xsl:with-param>
    <xsl:with-param name="from" select="'&quot;'"/>
    <xsl:with-param name="to" select="'\(dq'"/>
  </xsl:call-template>
</xsl:template>

<xsl:template name="replace">
  <xsl:param name="s"/>
  <xsl:param name="from"/>
  <xsl:param name="to"/>
  <xsl:choose>
    <xsl:when test="contains($s, $from)">
      <xsl:value-of select="concat(substring-before($s, $from), $to)"/>
      <xsl:call-template name="replace">
        <xsl:with-param name="s" select="substring-after($s, $from)"/>
        <xsl:with-param name="from" select="$from"/>
        <xsl:with-param name="to" select="$to"/>
      </xsl:call-template>
    </xsl:when>
    <xsl:otherwise><xsl:value-of select="$s"/></xsl:otherwise>
  </xsl:choose>
</xsl:template>

<!-- The page, line by line: no blank lines, no empty text lines, no
     leading blanks on a text line, single blanks inside it. -->
<xsl:template name="clean">
  <xsl:param name="text"/>
  <xsl:if test="$text != ''">
    <xsl:variable name="line">
      <xsl:choose>
        <xsl:when test="contains($text, $nl)"><xsl:value-of select="substring-before($text, $nl)"/></xsl:when>
        <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="out">
      <xsl:choose>
        <xsl:when test="starts-with($line, '\&amp;')">
          <xsl:variable name="rest" select="normalize-space(substring($line, 3))"/>
          <xsl:if test="$rest != ''"><xsl:value-of select="concat('\&amp;', $rest)"/></xsl:if>
        </xsl:when>
        <xsl:when test="starts-with($line, '.nf') or starts-with($line, '.B') or starts-with($line, '.SS') or
                        starts-with($line, '.SH') or starts-with($line, '.T') or starts-with($line, '.I') or
                        starts-with($line, '.P') or starts-with($line, '.R') or starts-with($line, '.fi') or
                        starts-with($line, '.br') or
                        starts-with($line, '.nh') or starts-with($line, '.ad')">
          <xsl:value-of select="$line"/>
        </xsl:when>
        <!-- A line of the page's own making that starts with text (a
             font escape after a list): keep it, blanks trimmed. -->
        <xsl:when test="normalize-space($line) != ''">
          <xsl:value-of select="concat('\&amp;', normalize-space($line))"/>
        </xsl:when>
      </xsl:choose>
    </xsl:variable>
    <xsl:if test="$out != ''"><xsl:value-of select="concat($out, $nl)"/></xsl:if>
    <xsl:call-template name="clean">
      <xsl:with-param name="text" select="substring-after($text, $nl)"/>
    </xsl:call-template>
  </xsl:if>
</xsl:template>

</xsl:stylesheet>
