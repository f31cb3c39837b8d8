# Unity batches (-DTANVO_UNITY=ON, as CI builds): the sources of one batch compile as one
# translation unit, so the headers and template instances they share are compiled once a batch
# instead of once a file: a cold release build took 1808 s of CPU instead of 2651. Off by
# default: an edit then recompiles one file, not its batch.
#
# A batch never holds two files where one defines a file-local name (helper, fixture, constant)
# that the other so much as mentions: in one unit that would clash or, worse, quietly win an
# overload. A batch keeps to one folder and to files with the same using-directives;
# a file whose macros outlive it compiles alone. A source named in no batch compiles alone, so
# a new file is safe until it joins a batch. scripts/unity-batches prints the batches below afresh
# from the sources CMakeLists.txt lists.
option(TANVO_UNITY "Compile the library and the unit tests in unity batches" OFF)

#   tanvo_unity_batches(<target> [DIRECTORY <dir>] BATCH <file>... [BATCH <file>...]...)
# The batch files are written here rather than by CMake's UNITY_BUILD, whose files include each
# source by its absolute path: that path then reaches the compiler's input, and ccache misses in
# every clone but the one that filled it. These include each source by its path relative to the
# batch file. As with UNITY_BUILD, a source with compile properties of its own compiles alone.
function(tanvo_unity_batches target)
    if(NOT TANVO_UNITY)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DIRECTORY" "")
    # GCC takes every source after the first in a batch for a header, and a header's types must
    # not use file-local ones; in a batch that is every fixture and private member type.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/unity)
    set(batch 0)
    set(members)
    list(APPEND ARG_UNPARSED_ARGUMENTS BATCH)
    foreach(item ${ARG_UNPARSED_ARGUMENTS})
        if(item STREQUAL "BATCH")
            list(LENGTH members count)
            if(count GREATER 1)
                set(content "// Written by cmake/unity.cmake.\n")
                foreach(member ${members})
                    file(RELATIVE_PATH relative ${folder} ${CMAKE_CURRENT_SOURCE_DIR}/${member})
                    string(APPEND content "#include \"${relative}\"\n")
                endforeach()
                set(file ${folder}/${target}_${batch}.cpp)
                file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
                set_source_files_properties(${members} TARGET_DIRECTORY ${target}
                    PROPERTIES HEADER_FILE_ONLY ON)
                target_sources(${target} PRIVATE ${file})
            endif()
            math(EXPR batch "${batch} + 1")
            set(members)
        else()
            if(ARG_DIRECTORY)
                set(item ${ARG_DIRECTORY}/${item})
            endif()
            set(own)
            foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
                get_source_file_property(value ${item} TARGET_DIRECTORY ${target} ${property})
                if(value)
                    set(own ON)
                endif()
            endforeach()
            if(NOT own)
                list(APPEND members ${item})
            endif()
        endif()
    endforeach()
endfunction()

tanvo_unity_batches(tanvo_core
    BATCH src/error.cpp src/stack_guard.cpp src/bigint.cpp
          src/value.cpp src/value_map.cpp src/handles.cpp
          src/heap_pages.cpp src/value_text.cpp
    BATCH src/cycles.cpp src/eval_compare.cpp src/value_hash.cpp
          src/lexer.cpp src/ast.cpp src/operators.cpp
          src/ast_print.cpp src/parser.cpp
    BATCH src/eval.cpp src/value_items.cpp src/parse_commands.cpp
          src/regex.cpp src/config.cpp src/modules.cpp
          src/server_commands.cpp src/run_commands.cpp
    BATCH src/cli.cpp src/config_discovery.cpp src/ast_remap.cpp
    BATCH src/parser_expr.cpp src/parser_args.cpp src/parser_defs.cpp
          src/parser_if.cpp src/parser_query.cpp src/parser_types.cpp
    BATCH src/runtime/args.cpp src/runtime/env_lock.cpp src/runtime/global_names.cpp
          src/runtime/host.cpp src/runtime/init.cpp src/runtime/library_loader.cpp
          src/runtime/member_stages.cpp src/runtime/names.cpp
    BATCH src/runtime/builtin.cpp src/runtime/state.cpp src/runtime/value_helpers.cpp
    BATCH src/runtime/variables/assignment.cpp src/runtime/variables/assignment_inplace.cpp src/runtime/variables/assignment_member.cpp
          src/runtime/variables/assignment_writeback.cpp
    BATCH src/runtime/variables/assignment_mutators.cpp src/runtime/variables/locals.cpp src/runtime/variables/scope.cpp
    BATCH src/runtime/fast/concatenation.cpp src/runtime/fast/direct_invoke.cpp src/runtime/fast/fast_eval.cpp
    BATCH src/runtime/control/captures.cpp src/runtime/control/error_constants.cpp src/runtime/control/error_globals.cpp
          src/runtime/control/match.cpp
    BATCH src/runtime/control/error_map.cpp src/runtime/control/loops.cpp src/runtime/control/protect.cpp
    BATCH src/runtime/methods/definitions.cpp src/runtime/methods/inherited_calls.cpp src/runtime/methods/operator_members.cpp
          src/runtime/methods/overloads.cpp src/runtime/methods/user_calls.cpp
    BATCH src/runtime/methods/member_invocation.cpp src/runtime/methods/signatures.cpp
    BATCH src/runtime/objects/doc_comments.cpp src/runtime/objects/memberstream.cpp src/runtime/objects/member_lookup.cpp
          src/runtime/objects/member_sites.cpp src/runtime/objects/object_copies.cpp src/runtime/objects/object_fields.cpp
          src/runtime/objects/objects.cpp src/runtime/objects/reflection.cpp
    BATCH src/runtime/objects/member_reflect.cpp src/runtime/objects/spec_runner.cpp
    BATCH src/runtime/objects/object_globals.cpp src/runtime/objects/type_builtins.cpp
    BATCH src/runtime/objects/type_match.cpp src/runtime/objects/type_system.cpp
    BATCH src/runtime/collections/call_constructors.cpp src/runtime/collections/member_iteration.cpp src/runtime/collections/query.cpp
    BATCH src/runtime/collections/member_collection_order.cpp src/runtime/collections/member_collection_store.cpp
    BATCH src/runtime/collections/sequences.cpp src/runtime/collections/sort.cpp
    BATCH src/runtime/text/bytes.cpp src/runtime/text/bytes_encoding.cpp
    BATCH src/runtime/text/text.cpp src/runtime/text/text_escape.cpp src/runtime/text/text_icu.cpp
          src/runtime/text/text_index.cpp
    BATCH src/runtime/dates/date.cpp src/runtime/dates/date_fields.cpp src/runtime/dates/date_format.cpp
    BATCH src/runtime/dates/date_icu.cpp src/runtime/dates/time_helpers.cpp
    BATCH src/runtime/system/logging.cpp src/runtime/system/output_globals.cpp src/runtime/system/sleep.cpp
          src/runtime/system/system_globals.cpp src/runtime/system/threads.cpp
    BATCH src/runtime/files/globals.cpp src/runtime/files/metadata.cpp src/runtime/files/objects.cpp
    BATCH src/runtime/files/process.cpp src/runtime/files/sandbox.cpp
    BATCH src/runtime/security/crypto.cpp src/runtime/security/hmac.cpp src/runtime/security/ciphers.cpp
          src/runtime/security/random.cpp src/runtime/security/auth_guards.cpp src/runtime/security/registry.cpp
    BATCH src/db/datasource.cpp src/db/query_result.cpp src/db/mysql_packet.cpp
          src/db/mysql_stream.cpp src/db/request.cpp src/db/sql.cpp
          src/db/session.cpp src/db/dbal.cpp
    BATCH src/db/mysql_auth.cpp src/db/mysql_query.cpp
    BATCH src/runtime/dbal/inline_args.cpp src/runtime/dbal/inline_values.cpp src/runtime/dbal/dbal_globals.cpp
    BATCH src/runtime/web/context.cpp src/runtime/web/sessions.cpp src/runtime/web/web_members.cpp
          src/runtime/web/web_request.cpp
    BATCH src/runtime/transfer/curl_object.cpp src/runtime/transfer/curl_options.cpp src/runtime/transfer/ftp_globals.cpp
          src/runtime/transfer/ftp_location.cpp src/runtime/transfer/http_client.cpp src/runtime/transfer/include_url.cpp
    BATCH src/runtime/transfer/ftp_sftp.cpp src/runtime/transfer/transport.cpp
    BATCH src/runtime/json/json.cpp src/runtime/json/json_globals.cpp
    BATCH src/runtime/serialization/reader.cpp src/runtime/serialization/serialization_globals.cpp
    BATCH src/runtime/xml/extract.cpp src/runtime/xml/node_lists.cpp src/runtime/xml/parser.cpp
          src/runtime/xml/tokenizer.cpp src/runtime/xml/tree_walks.cpp src/runtime/xml/xml_globals.cpp
          src/runtime/xml/xpath_values.cpp src/runtime/xml/xslt_literal.cpp
    BATCH src/runtime/xml/nodes.cpp src/runtime/xml/xpath_paths.cpp
    BATCH src/runtime/xml/writer.cpp src/runtime/xml/xslt.cpp
    BATCH src/runtime/net/dns_lookup.cpp src/runtime/net/ber.cpp src/runtime/net/ldap_filter.cpp
          src/runtime/net/accept.cpp src/runtime/net/tls_members.cpp
    BATCH src/runtime/net/dns_message.cpp src/runtime/net/ldap_client.cpp src/runtime/net/socket_table.cpp
    BATCH src/runtime/net/ldap_object.cpp src/runtime/net/dial.cpp
    BATCH src/runtime/net/named_pipes.cpp src/runtime/net/tls.cpp
    BATCH src/runtime/media/pdf_forms.cpp src/runtime/media/pdf_members.cpp src/runtime/media/image_bmp.cpp
          src/runtime/media/image_execute.cpp src/runtime/media/image_gif.cpp src/runtime/media/image_png_jpeg.cpp
          src/runtime/media/image_tiff.cpp
    BATCH src/runtime/media/pdf_objects.cpp src/runtime/media/pdf_writer.cpp
    BATCH src/runtime/media/image_draw.cpp src/runtime/media/image_raster.cpp
    BATCH src/runtime/mail/address.cpp src/runtime/mail/line_client.cpp src/runtime/mail/mail_globals.cpp
          src/runtime/mail/mime_parse_gmime.cpp src/runtime/mail/mx.cpp src/runtime/mail/parse_object.cpp
          src/runtime/mail/smtp_command.cpp
    BATCH src/runtime/mail/compose.cpp src/runtime/mail/pop3.cpp
    BATCH src/runtime/mail/mime.cpp src/runtime/mail/smtp.cpp
    BATCH src/service/byte_reader.cpp src/service/cgi_vars.cpp src/service/http_writer.cpp
          src/service/http_request.cpp src/service/listen.cpp src/service/page_runner.cpp
          src/service/page_sessions.cpp src/service/startup.cpp
    BATCH src/service/fastcgi_connection.cpp src/service/paths.cpp src/service/session_cookie.cpp
          src/service/form_body.cpp
    BATCH src/service/fastcgi_records.cpp src/service/fastcgi_request.cpp src/service/session_files.cpp
          src/service/session_store.cpp
    BATCH src/service/multipart.cpp src/service/request_text.cpp
    BATCH src/service/settings.cpp src/service/uploads.cpp
    BATCH src/template/blocks.cpp src/template/cache.cpp src/template/fragments.cpp
          src/template/includes.cpp src/template/legacy.cpp src/template/loop_host.cpp
          src/template/paths.cpp src/template/plan.cpp
    BATCH src/template/code_eval.cpp src/template/loops.cpp src/template/query_rows.cpp
          src/template/render.cpp src/template/render_command.cpp src/template/scanner.cpp
          src/template/source_map.cpp src/template/tokens.cpp
)

tanvo_unity_batches(unit_tests DIRECTORY tests/unit
    BATCH fast_paths_test.cpp file_objects_test.cpp bigint_test.cpp
          cli_test.cpp deep_input_test.cpp time_helpers_test.cpp
          value_helpers_test.cpp modules_test.cpp names_test.cpp
          scope_test.cpp
    BATCH engine_test.cpp numbered_slots_test.cpp handles_test.cpp
          template_remap_test.cpp template_host_test.cpp heap_pages_test.cpp
    BATCH files_test.cpp error_test.cpp value_test.cpp
          sequences_test.cpp lexer_test.cpp parser_test.cpp
          parser_legacy_test.cpp ast_test.cpp parse_cache_test.cpp
          image_test.cpp
    BATCH assignment_test.cpp dispatch_test.cpp security_registry_test.cpp
          template_includes_test.cpp member_rows_test.cpp spec_runner_test.cpp
          service_settings_test.cpp net_test.cpp
    BATCH value_text_test.cpp config_test.cpp icu_shim_test.cpp
          captures_test.cpp xml_libxslt_test.cpp control_test.cpp
          security_guards_test.cpp template_scanner_test.cpp template_cache_test.cpp
          template_render_test.cpp
    BATCH eval_test.cpp server_commands_test.cpp system_globals_test.cpp
          reflection_test.cpp
    BATCH inline_args_test.cpp web_objects_test.cpp
    BATCH value_graph_test.cpp parse_commands_test.cpp type_system_test.cpp
          member_sites_test.cpp mail_read_test.cpp
    BATCH cycles_test.cpp template_source_includes_test.cpp
    BATCH pdf_test.cpp mail_test.cpp
    BATCH xml_test.cpp member_router_test.cpp
    BATCH date_test.cpp date_parse_test.cpp date_format_test.cpp
          date_fields_test.cpp
    BATCH slot_lowering_test.cpp evaluator_test.cpp
    BATCH regex_test.cpp json_test.cpp serialization_test.cpp
    BATCH regexp_test.cpp sort_test.cpp
    BATCH text_index_test.cpp text_test.cpp text_escape_test.cpp
    BATCH request_text_test.cpp cgi_vars_test.cpp response_writer_test.cpp
          session_store_test.cpp fastcgi_records_test.cpp
    BATCH multipart_test.cpp http_request_test.cpp page_runner_test.cpp
)
