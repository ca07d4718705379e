<?xml version="1.0" encoding="UTF-8"?>
<!-- SPDX-License-Identifier: MIT -->
<!--
  Section 3 manual pages from Doxygen's XML output.

  Input: the index.xml of a Doxygen XML run over the installed headers.
  For every documented function, variable and macro of every header it writes
  OUTDIR/man3/NAME.3, and for every header OUTDIR/man3/libtorm_AREA.3 (the
  header's own comment, its types and a list of its calls). The names of the
  pages written go to the standard output, one a line.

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

<xsl:variable name="upper" select="'ABCDEFGHIJKLMNOPQRSTUVWXYZ'"/>
<xsl:variable name="lower" select="'abcdefghijklmnopqrstuvwxyz'"/>
<xsl:variable name="nl" select="'&#10;'"/>
<xsl:variable name="index" select="/"/>
<xsl:variable name="blanks" select="'                                                                '"/>

<!-- ===== Driver ===== -->

<xsl:template match="/">
  <xsl:for-each select="doxygenindex/compound[@kind='file']">
    <xsl:apply-templates select="document(concat(@refid, '.xml'), .)/doxygen/compounddef" mode="file"/>
  </xsl:for-each>
</xsl:template>

<xsl:template match="compounddef" mode="file">
  <xsl:variable name="area" select="substring-before(compoundname, '.h')"/>
  <xsl:variable name="headerpage" select="concat($prefix, $area)"/>
  <xsl:for-each select="sectiondef/memberdef[@kind='function' or @kind='variable'
                        or (@kind='define' and substring(name, string-length(name)) != '_')]
                        [normalize-space(briefdescription) != '' or normalize-space(detaileddescription) != '']">
    <xsl:call-template name="write-page">
      <xsl:with-param name="name" select="name"/>
      <xsl:with-param name="body">
        <xsl:apply-templates select="." mode="page">
          <xsl:with-param name="header" select="../../compoundname"/>
          <xsl:with-param name="headerpage" select="$headerpage"/>
        </xsl:apply-templates>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:for-each>
  <xsl:call-template name="write-page">
    <xsl:with-param name="name" select="$headerpage"/>
    <xsl:with-param name="body">
      <xsl:apply-templates select="." mode="headerpage">
        <xsl:with-param name="headerpage" select="$headerpage"/>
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

<!-- ===== One page per function, variable or macro ===== -->

<xsl:template match="memberdef" mode="page">
  <xsl:param name="header"/>
  <xsl:param name="headerpage"/>
  <xsl:variable name="dd" select="detaileddescription"/>
  <xsl:variable name="retvals" select="$dd/para/parameterlist[@kind='retval']/parameteritem"/>
  <xsl:variable name="errors" select="$retvals[starts-with(normalize-space(parameternamelist/parametername), '-E')
                                      or normalize-space(parameternamelist/parametername) = '-errno']"/>
  <xsl:variable name="values" select="$retvals[count(. | $errors) != count($errors)]"/>

  <xsl:call-template name="th">
    <xsl:with-param name="name" select="name"/>
  </xsl:call-template>

  <xsl:text>.SH NAME&#10;</xsl:text>
  <xsl:call-template name="name-line">
    <xsl:with-param name="name" select="name"/>
    <xsl:with-param name="brief" select="briefdescription"/>
  </xsl:call-template>

  <xsl:text>.SH SYNOPSIS&#10;.nf&#10;</xsl:text>
  <xsl:value-of select="concat('.B #include &lt;', $incdir, '/', $header, '&gt;', $nl)"/>
  <xsl:text>.PP&#10;</xsl:text>
  <xsl:apply-templates select="." mode="synopsis"/>
  <xsl:text>.fi&#10;</xsl:text>

  <xsl:text>.SH DESCRIPTION&#10;</xsl:text>
  <xsl:apply-templates select="briefdescription/para" mode="block"/>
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

  <xsl:text>.SH SEE ALSO&#10;\&amp;</xsl:text>
  <xsl:for-each select="$dd/para/simplesect[@kind='see']/para">
    <xsl:apply-templates select="node()" mode="seealso"/>
    <xsl:text>, </xsl:text>
  </xsl:for-each>
  <xsl:value-of select="concat('\fB', $headerpage, '\fR(3)', $nl)"/>
</xsl:template>

<!-- .TH and NAME -->
<xsl:template name="th">
  <xsl:param name="name"/>
  <xsl:text>.TH </xsl:text>
  <xsl:call-template name="escape"><xsl:with-param name="s" select="$name"/></xsl:call-template>
  <xsl:value-of select="concat(' 3 &quot;', $date, '&quot; &quot;libtorm ', $version,
                               '&quot; &quot;libtorm Library Functions&quot;', $nl)"/>
</xsl:template>

<xsl:template name="name-line">
  <xsl:param name="name"/>
  <xsl:param name="brief"/>
  <xsl:variable name="b" select="normalize-space($brief)"/>
  <xsl:variable name="b1">
    <xsl:choose>
      <xsl:when test="substring($b, string-length($b)) = '.'">
        <xsl:value-of select="substring($b, 1, string-length($b) - 1)"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$b"/></xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <!-- "Runs one command" reads "torm_subprocess - runs one command"; an
       initial word in capitals (INI, PID) keeps them. -->
  <xsl:variable name="b2">
    <xsl:choose>
      <xsl:when test="contains($upper, substring($b1, 2, 1)) and substring($b1, 2, 1) != ''">
        <xsl:value-of select="$b1"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="concat(translate(substring($b1, 1, 1), $upper, $lower), substring($b1, 2))"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:text>\&amp;</xsl:text>
  <xsl:call-template name="escape"><xsl:with-param name="s" select="$name"/></xsl:call-template>
  <xsl:text> \- </xsl:text>
  <xsl:call-template name="escape"><xsl:with-param name="s" select="$b2"/></xsl:call-template>
  <xsl:value-of select="$nl"/>
</xsl:template>

<!-- ===== Synopsis lines ===== -->

<xsl:template match="memberdef[@kind='function']" mode="synopsis">
  <xsl:variable name="head">
    <xsl:call-template name="typed">
      <xsl:with-param name="type" select="normalize-space(type)"/>
      <xsl:with-param name="name" select="name"/>
    </xsl:call-template>
    <xsl:text>(</xsl:text>
  </xsl:variable>
  <xsl:variable name="indent" select="substring($blanks, 1, string-length($head))"/>
  <xsl:choose>
    <xsl:when test="not(param[declname])">
      <xsl:text>.B "</xsl:text>
      <xsl:call-template name="quoted"><xsl:with-param name="s" select="$head"/></xsl:call-template>
      <xsl:call-template name="quoted">
        <xsl:with-param name="s">
          <xsl:for-each select="param">
            <xsl:value-of select="normalize-space(type)"/>
            <xsl:if test="position() != last()">, </xsl:if>
          </xsl:for-each>
        </xsl:with-param>
      </xsl:call-template>
      <xsl:value-of select="concat(');&quot;', $nl)"/>
    </xsl:when>
    <xsl:otherwise>
      <xsl:for-each select="param">
        <xsl:variable name="lead">
          <xsl:choose>
            <xsl:when test="position() = 1"><xsl:value-of select="$head"/></xsl:when>
            <xsl:otherwise><xsl:value-of select="$indent"/></xsl:otherwise>
          </xsl:choose>
        </xsl:variable>
        <xsl:variable name="tail">
          <xsl:choose>
            <xsl:when test="position() = last()">);</xsl:when>
            <xsl:otherwise>,</xsl:otherwise>
          </xsl:choose>
        </xsl:variable>
        <xsl:choose>
          <xsl:when test="declname">
            <xsl:variable name="t" select="normalize-space(type)"/>
            <xsl:text>.BI "</xsl:text>
            <xsl:call-template name="quoted"><xsl:with-param name="s" select="$lead"/></xsl:call-template>
            <xsl:call-template name="quoted"><xsl:with-param name="s" select="$t"/></xsl:call-template>
            <xsl:if test="substring($t, string-length($t)) != '*'"><xsl:text> </xsl:text></xsl:if>
            <xsl:text>" </xsl:text>
            <xsl:call-template name="escape"><xsl:with-param name="s" select="declname"/></xsl:call-template>
            <xsl:text> "</xsl:text>
            <xsl:call-template name="quoted"><xsl:with-param name="s" select="normalize-space(array)"/></xsl:call-template>
            <xsl:value-of select="concat($tail, '&quot;', $nl)"/>
          </xsl:when>
          <xsl:otherwise>
            <xsl:text>.B "</xsl:text>
            <xsl:call-template name="quoted">
              <xsl:with-param name="s" select="concat($lead, normalize-space(type), $tail)"/>
            </xsl:call-template>
            <xsl:value-of select="concat('&quot;', $nl)"/>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:for-each>
    </xsl:otherwise>
  </xsl:choose>
</xsl:template>

<xsl:template match="memberdef[@kind='variable']" mode="synopsis">
  <xsl:text>.B "</xsl:text>
  <xsl:call-template name="quoted">
    <xsl:with-param name="s">
      <xsl:text>extern </xsl:text>
      <xsl:call-template name="typed">
        <xsl:with-param name="type" select="normalize-space(type)"/>
        <xsl:with-param name="name" select="name"/>
      </xsl:call-template>
      <xsl:value-of select="normalize-space(argsstring)"/>
      <xsl:text>;</xsl:text>
    </xsl:with-param>
  </xsl:call-template>
  <xsl:value-of select="concat('&quot;', $nl)"/>
</xsl:template>

<xsl:template match="memberdef[@kind='define']" mode="synopsis">
  <xsl:text>.B "</xsl:text>
  <xsl:call-template name="quoted">
    <xsl:with-param name="s">
      <xsl:value-of select="concat('#define ', name)"/>
      <xsl:if test="param">
        <xsl:text>(</xsl:text>
        <xsl:for-each select="param">
          <xsl:value-of select="normalize-space(defname)"/>
          <xsl:if test="position() != last()">, </xsl:if>
        </xsl:for-each>
        <xsl:text>)</xsl:text>
      </xsl:if>
    </xsl:with-param>
  </xsl:call-template>
  <xsl:value-of select="concat('&quot;', $nl)"/>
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
  <xsl:variable name="members" select="sectiondef/memberdef[normalize-space(briefdescription) != ''
                                       or normalize-space(detaileddescription) != '']"/>
  <xsl:call-template name="th">
    <xsl:with-param name="name" select="$headerpage"/>
  </xsl:call-template>
  <xsl:text>.SH NAME&#10;</xsl:text>
  <xsl:call-template name="name-line">
    <xsl:with-param name="name" select="$headerpage"/>
    <xsl:with-param name="brief" select="briefdescription"/>
  </xsl:call-template>
  <xsl:text>.SH SYNOPSIS&#10;.nf&#10;</xsl:text>
  <xsl:value-of select="concat('.B #include &lt;', $incdir, '/', compoundname, '&gt;', $nl)"/>
  <xsl:text>.fi&#10;.SH DESCRIPTION&#10;</xsl:text>
  <xsl:apply-templates select="briefdescription/para" mode="block"/>
  <xsl:apply-templates select="detaileddescription/para" mode="block"/>

  <xsl:variable name="typedefs" select="$members[@kind='typedef']"/>
  <xsl:if test="innerclass or $typedefs">
    <xsl:text>.SH TYPES&#10;</xsl:text>
    <xsl:for-each select="innerclass">
      <xsl:apply-templates select="document(concat(@refid, '.xml'), .)/doxygen/compounddef" mode="struct"/>
    </xsl:for-each>
    <xsl:apply-templates select="$typedefs" mode="typedef"/>
  </xsl:if>

  <xsl:call-template name="member-list">
    <xsl:with-param name="title" select="'MACROS'"/>
    <xsl:with-param name="members" select="$members[@kind='define']"/>
  </xsl:call-template>
  <xsl:call-template name="member-list">
    <xsl:with-param name="title" select="'VARIABLES'"/>
    <xsl:with-param name="members" select="$members[@kind='variable']"/>
  </xsl:call-template>
  <xsl:call-template name="member-list">
    <xsl:with-param name="title" select="'FUNCTIONS'"/>
    <xsl:with-param name="members" select="$members[@kind='function']"/>
  </xsl:call-template>

  <xsl:text>.SH SEE ALSO&#10;\&amp;</xsl:text>
  <xsl:variable name="self" select="compoundname"/>
  <xsl:for-each select="$index/doxygenindex/compound[@kind='file'][name != $self]">
    <xsl:value-of select="concat('\fB', $prefix, substring-before(name, '.h'), '\fR(3)')"/>
    <xsl:if test="position() != last()">, </xsl:if>
  </xsl:for-each>
  <xsl:value-of select="$nl"/>
</xsl:template>

<xsl:template name="member-list">
  <xsl:param name="title"/>
  <xsl:param name="members"/>
  <xsl:if test="$members">
    <xsl:value-of select="concat('.SH ', $title, $nl)"/>
    <xsl:for-each select="$members">
      <xsl:text>.TP&#10;\&amp;\fB</xsl:text>
      <xsl:call-template name="escape"><xsl:with-param name="s" select="name"/></xsl:call-template>
      <xsl:text>\fR</xsl:text>
      <xsl:if test="@kind != 'define' or substring(name, string-length(name)) != '_'">(3)</xsl:if>
      <xsl:value-of select="concat($nl, '\&amp;')"/>
      <xsl:apply-templates select="briefdescription/para/node()" mode="inline"/>
      <xsl:value-of select="$nl"/>
    </xsl:for-each>
  </xsl:if>
</xsl:template>

<xsl:template match="compounddef" mode="struct">
  <xsl:value-of select="concat('.SS ', @kind, ' ', compoundname, $nl)"/>
  <xsl:apply-templates select="briefdescription/para" mode="block"/>
  <xsl:apply-templates select="detaileddescription/para" mode="block"/>
  <xsl:for-each select="sectiondef/memberdef[@kind='variable']">
    <xsl:text>.TP&#10;\&amp;\fB</xsl:text>
    <xsl:call-template name="escape">
      <xsl:with-param name="s">
        <xsl:call-template name="typed">
          <xsl:with-param name="type" select="normalize-space(type)"/>
          <xsl:with-param name="name" select="name"/>
        </xsl:call-template>
        <xsl:value-of select="normalize-space(argsstring)"/>
      </xsl:with-param>
    </xsl:call-template>
    <xsl:value-of select="concat('\fR', $nl)"/>
    <xsl:call-template name="indented-paras">
      <xsl:with-param name="paras" select="briefdescription/para | detaileddescription/para"/>
    </xsl:call-template>
  </xsl:for-each>
</xsl:template>

<xsl:template match="memberdef" mode="typedef">
  <xsl:value-of select="concat('.SS ', name, $nl, '.nf', $nl, '.B &quot;')"/>
  <xsl:call-template name="quoted"><xsl:with-param name="s" select="concat(normalize-space(definition), ';')"/></xsl:call-template>
  <xsl:value-of select="concat('&quot;', $nl, '.fi', $nl)"/>
  <xsl:apply-templates select="briefdescription/para" mode="block"/>
  <xsl:apply-templates select="detaileddescription/para" mode="block"/>
  <xsl:apply-templates select="detaileddescription/para/parameterlist[@kind='param']/parameteritem" mode="item"/>
  <xsl:if test="detaileddescription/para/simplesect[@kind='return']">
    <xsl:text>.PP&#10;\&amp;Returns: </xsl:text>
    <xsl:apply-templates select="detaileddescription/para/simplesect[@kind='return']/para/node()" mode="inline"/>
    <xsl:value-of select="$nl"/>
    <xsl:apply-templates select="detaileddescription/para/parameterlist[@kind='retval']/parameteritem" mode="item"/>
  </xsl:if>
  <xsl:for-each select="detaileddescription/para/simplesect[@kind='par' or @kind='note']">
    <xsl:text>.PP&#10;\&amp;\fI</xsl:text>
    <xsl:choose>
      <xsl:when test="title"><xsl:apply-templates select="title/node()" mode="inline"/></xsl:when>
      <xsl:otherwise>Note</xsl:otherwise>
    </xsl:choose>
    <xsl:value-of select="concat(':\fR', $nl)"/>
    <xsl:call-template name="indented-paras">
      <xsl:with-param name="paras" select="para"/>
    </xsl:call-template>
  </xsl:for-each>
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
                        starts-with($line, '.br')">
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
