# Writes OUT, a C++ source holding the page's files of WEB as strings:
# cmake -DWEB=web -DOUT=panel_page.cpp -P embed.cmake
set(text "// Generated from tools/adapter-sim/web by embed.cmake: do not edit.\n")
foreach(pair "kPanelHtml:panel.html" "kPanelCss:panel.css" "kPanelJs:panel.js")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 file)
    file(READ ${WEB}/${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND text "extern const char ${name}[] = {${bytes} 0};\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
