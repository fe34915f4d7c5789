// The desktop window on WebKitGTK, built as a module of its own
// (zarvelo-janela.so) that janela_linux.cpp loads when a window first opens:
// a process that never opens a window never maps GTK or WebKit.
#include "zarvelo/core/janela_modulo.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

namespace {

// The one window of the process, while it is open; GTK objects are touched
// only on the main thread, the atomic only tells the closer whether to ask.
std::atomic<bool> aberta{false};
void (*pedido)(const char*) = nullptr;

// The page sees window.abrirNoNavegador(url) and nothing else of the program.
constexpr const char* ponte =
    "window.abrirNoNavegador = function (u) {"
    "  window.webkit.messageHandlers.abrirNoNavegador.postMessage(String(u));"
    "};";

void aoPedirAbrir(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  char* s = jsc_value_to_string(v);
  if (pedido) pedido(s);
  g_free(s);
}

gboolean fecharNoFio(gpointer) {
  GList* todas = gtk_window_list_toplevels();
  for (GList* i = todas; i; i = i->next) gtk_window_close(GTK_WINDOW(i->data));
  g_list_free(todas);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" int zarvelo_janela_abrir(const char* url, const char* pasta, void (*pedirAbrir)(const char*)) {
  if (!gtk_init_check(nullptr, nullptr)) return 0;  // no display
  pedido = pedirAbrir;

  const std::string dados = pasta, cache = dados + "/cache";
  g_mkdir_with_parents(cache.c_str(), 0700);
  WebKitWebsiteDataManager* gerente = webkit_website_data_manager_new("base-data-directory", dados.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* contexto = webkit_web_context_new_with_website_data_manager(gerente);

  WebKitUserContentManager* conteudo = webkit_user_content_manager_new();
  g_signal_connect(conteudo, "script-message-received::abrirNoNavegador", G_CALLBACK(aoPedirAbrir), nullptr);
  webkit_user_content_manager_register_script_message_handler(conteudo, "abrirNoNavegador");
  WebKitUserScript* script = webkit_user_script_new(ponte, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(conteudo, script);
  webkit_user_script_unref(script);

  GtkWidget* web = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto, "user-content-manager", conteudo, nullptr));
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(web)), FALSE);

  GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(janela), "Zarvelo");
  gtk_window_set_default_size(GTK_WINDOW(janela), 900, 820);
  gtk_window_set_position(GTK_WINDOW(janela), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(janela), web);
  g_signal_connect(janela, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), url);
  gtk_widget_show_all(janela);
  gtk_window_present(GTK_WINDOW(janela));
  gtk_widget_grab_focus(web);

  aberta = true;
  gtk_main();
  aberta = false;

  g_object_unref(conteudo);
  g_object_unref(contexto);
  g_object_unref(gerente);
  return 1;
}

extern "C" void zarvelo_janela_fechar(void) {
  if (aberta) g_idle_add(fecharNoFio, nullptr);
}
